/*
 * Batch size, for example: 1M shots/s × 8 threads × 0.15 = 1.2M rows. The cap applied after
 * clamping can go below 2·10^4.
 */
#include "harness/timing.h"

namespace tarvex::bench {

Count batch_rows_for(double single_shots_per_s, std::size_t threads, Count n_checks) {
    double rows = single_shots_per_s * static_cast<double>(threads) * 0.15;
    rows = std::clamp(rows, 2e4, 2e6);
    const double cap = 256e6 / static_cast<double>(std::max<Count>(n_checks, 1));
    return static_cast<Count>(std::min(rows, cap));
}

}  // namespace tarvex::bench
