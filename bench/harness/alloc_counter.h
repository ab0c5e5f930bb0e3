// Allocation counts of a benchmark program. alloc_counter.cc replaces the global operator
// new/delete (every form, plain, array, nothrow and aligned) with versions that count each
// allocation on the calling thread, then take the memory from malloc. The per-thread count lets a single-shot loop be
// checked while the pool's threads work or sit idle elsewhere.
//
// The replacement takes effect only when alloc_counter.cc's object file is linked into the
// executable itself: CMake hands it to every program that links tarvex_bench_harness.
#pragma once

#include <cstdint>

namespace tarvex::bench {

/// Allocations made by the calling thread since it started.
std::uint64_t thread_allocations() noexcept;

}  // namespace tarvex::bench
