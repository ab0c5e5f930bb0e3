// Counting replacements of the global operator new/delete: every allocation of the program,
// whichever thread or library makes it, is counted for the thread that makes it. They are the
// extension module's (core/memory_meter_hooks.cc), the same but for the count, and count into the
// meters of runs as those do, so a benchmark of the tool server sees its decodes held to their
// memory.
#include "harness/alloc_counter.h"

#include <cstdint>

namespace {
// Per thread only: one program-wide atomic counter would put every pool thread's allocations on
// one contended cache line and slow down the batches being measured.
thread_local std::uint64_t t_allocations = 0;

void on_allocation() noexcept { ++t_allocations; }
}  // namespace

namespace tarvex::bench {

std::uint64_t thread_allocations() noexcept { return t_allocations; }

}  // namespace tarvex::bench

// The library's own replacements, with the count above.
#include "core/global_new_operators.inc"
