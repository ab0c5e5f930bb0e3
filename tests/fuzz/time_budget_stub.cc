// The budget registry's state for the framing fuzz target, which runs no budgeted decode: the
// server it drives is never stopping.
#include "server/time_budget.h"

namespace tarvex::server {

bool budget_runs_stopping() { return false; }

}  // namespace tarvex::server
