// The memory meter in a program that links the core library alone, as C and C++ programs link the
// installed one: the library brings no counting operator new, so a run's meter counts nothing,
// never passes its cap and never stops the run, and measure_allocations() answers 0; runs under a
// metered flag on the calling thread and on the shared pool decode as ever.
#include <cstdio>
#include <memory>
#include <vector>

#include "core/memory_meter.h"
#include "core/pool.h"

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "meter_without_counting: %s\n", what);
    return 1;
}

/// Keeps the compiler from leaving out an allocation whose block is never read.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace

int main() {
    using namespace tarvex;
    constexpr std::size_t kBlock = 1 << 20;
    constexpr Count kRows = 64;
    CancelFlag stop;
    MemoryMeter meter{kBlock / 2, &stop};
    const CancelFlag flag(&meter);
    std::vector<std::unique_ptr<char[]>> rows(kRows);
    {
        const CancelScope scope(flag);
        auto block = std::make_unique<char[]>(kBlock);
        keep(block.get());
        run_pieces(kRows, 1, [&](Piece piece) {
            for (Count r = piece.begin; r < piece.end; ++r) {
                cancellation_point();
                rows[r] = std::make_unique<char[]>(kBlock / 16);
                keep(rows[r].get());
            }
        });
    }
    for (const auto& row : rows) {
        if (row == nullptr) return fail("a row of the run was left out");
    }
    if (meter.held() != 0 || meter.peak() != 0) return fail("the meter counted without counting operators");
    if (meter.passed_cap() || stop.raised()) return fail("the meter stopped a run it could not count");
    std::vector<char> kept;
    const std::int64_t held = measure_allocations([&] {
        kept.resize(kBlock);
        keep(kept.data());
    });
    if (held != 0) return fail("measure_allocations counted without counting operators");
    if (current_cancel_flag() != nullptr) return fail("a flag was left on the thread");
    std::puts("meter without counting operators: counts nothing");
    return 0;
}
