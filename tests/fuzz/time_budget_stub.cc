// The budget registry's state for the framing fuzz target, which runs no budgeted decode: the
// server it drives is never stopping, and it leaves the allocator's free pages where they are.
#include "server/time_budget.h"

namespace tarvex::server {

bool budget_runs_stopping() { return false; }
void give_back_free_memory() noexcept {}

}  // namespace tarvex::server
