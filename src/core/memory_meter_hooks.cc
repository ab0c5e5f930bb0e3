// The program's global operator new and delete: the C allocator's, with every block counted into
// the meter of the calling thread's run, if it has one (core/memory_meter.h). This file defines
// nothing else, so that a program with replacements of its own (the benchmarks' counting ones,
// which count into the meters too) links those instead of these. In the extension module the
// symbols stay inside the module (its version script exports none of them): they serve the
// module's own code only.

namespace {
void on_allocation() noexcept {}
}  // namespace

#include "core/global_new_operators.inc"
