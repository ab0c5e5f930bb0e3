// Timed loops: single shots cycled over a pool of syndromes (with the calling thread's
// allocations counted), and whole batches timed as the best of a few runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "harness/alloc_counter.h"

namespace tarvex::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// The single-shot pool: enough distinct shots that the loop does not replay a few syndromes.
inline constexpr Count kPoolRows = 4096;

struct Timed {
    double shots_per_s = 0;
    Count shots = 0;
    std::uint64_t allocations = 0;  ///< On the calling thread during the timed loop.
};

inline double per_shot(std::uint64_t allocations, Count shots) {
    return static_cast<double>(allocations) / static_cast<double>(shots);
}

/// Runs decode_one(i) for shot i of a pool of pool_rows syndromes: first up to 64 untimed shots
/// that grow the work area, then, cycling over the pool, five blocks of min_time / 5 each. Keeps
/// the best block's rate (the least disturbed by whatever else the machine runs) and counts the
/// calling thread's allocations over all timed blocks: a path that allocates nothing per shot
/// once grown reports 0.
template <class F>
Timed time_single(Count pool_rows, double min_time, F&& decode_one) {
    for (Count i = 0; i < std::min<Count>(pool_rows, 64); ++i) decode_one(i);  // grow the work area
    constexpr int kBlocks = 5;
    constexpr int kShotsPerClockRead = 64;
    Timed out;
    const std::uint64_t a0 = thread_allocations();
    Count next = 0;
    for (int b = 0; b < kBlocks; ++b) {
        Count shots = 0;
        double elapsed = 0;
        const auto t0 = Clock::now();
        do {
            for (int k = 0; k < kShotsPerClockRead; ++k) {
                decode_one(next);
                if (++next == pool_rows) next = 0;
            }
            shots += kShotsPerClockRead;
            elapsed = seconds_since(t0);
        } while (elapsed < min_time / kBlocks);
        out.shots += shots;
        out.shots_per_s = std::max(out.shots_per_s, static_cast<double>(shots) / elapsed);
    }
    out.allocations = thread_allocations() - a0;
    return out;
}

/// Runs decode_batch() `runs` times and returns the best rate of `rows` shots per second, not
/// timing the first `untimed` runs (which map a reused output buffer's pages, for instance).
template <class F>
double best_batch_rate(Count rows, int runs, int untimed, F&& decode_batch) {
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const auto t0 = Clock::now();
        decode_batch();
        if (run >= untimed) best = std::max(best, static_cast<double>(rows) / seconds_since(t0));
    }
    return best;
}

/// Batch size: about 0.15 s of pool work at `threads` times the single-shot rate, within
/// [2·10^4, 2·10^6] rows and 256 MB of syndromes.
Count batch_rows_for(double single_shots_per_s, std::size_t threads, Count n_checks);

}  // namespace tarvex::bench
