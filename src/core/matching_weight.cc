#include "core/matching_weight.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvex {

namespace detail {

std::int64_t matching_weight_outside(double distance) {
    if (std::isnan(distance)) return 0;
    const double scaled = std::round(distance * kMatchingWeightScale);
    if (scaled >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

}  // namespace detail

// The unit of a graph's weights. Over a graph of N nodes whose heaviest search weight is w whole
// steps (w = W(largest / 2^shift)), every number a decode forms is bounded as follows.
//  - A shortest path is simple: at most N − 1 edges, at most (N − 1) w steps.
//  - An edge of a matching problem weighs the lighter of a pair's path and the pair's two paths
//    to the boundary, or one defect's path to the boundary: at most C = 2 (N − 1) w steps.
//  - A matching problem has n ≤ N vertices: at most N − 1 defects (every node but a boundary
//    node) and the boundary vertex.
//  - The sparse perfect matcher doubles the costs, and its duals, the clock of a tree and the sums
//    of either are sums of dual steps each bounded by a doubled cost, at most n + 2 of them: its
//    budget takes costs up to 2^60 / (n + 2) as they are (a heavier one it caps, and its answer
//    need not be least then). The exact matcher of up to 41 vertices works on weights below
//    C + 2, its duals and slacks within a few of them. The pair test of the proof compares twice
//    a pair's weight with the sum of two prices, which are such duals.
//  - The searches add path lengths in doubles: whole steps (multiples of 2^-16) are exact below
//    2^37, and so are the keys of the searches that start defects behind by the prices (half
//    steps, multiples of 2^-17, below 2^36) as long as a price in doubled weights stays below
//    2^52: the searches settle keys below twice a price, so a key exact below the bound stays
//    exact and one above it rounds to no less than the bound.
// So with C · (N + 2) ≤ 2^51 every price (at most 2 (n + 2) C ≤ 2^52 in doubled weights), every
// path and every key is exact, and the matcher never caps a cost (2^60 has room to spare). The
// shift is the least that gets there; the rounding of each weight to whole steps can add half a
// step, which the test below counts (it tests the rounded w).
//
// Below a heaviest weight of 1 the shift starts at the exponent of that weight (negative): the
// weights are multiplied by a power of two that brings the heaviest into [1, 2), so a step is at
// most 1/65536 of the heaviest weight, as it is of a heaviest weight of 1, and the least weight
// holds to the same share of it at any scale. The factor is applied by ldexp to each weight
// (never formed on its own, which leaves the range of doubles for exponents below -1023), and a
// weight no heavier than the heaviest stays below 2 after it, subnormal weights included.
int matching_unit_shift(std::size_t nodes, double largest) {
    if (!(largest > 0) || !std::isfinite(largest)) return 0;
    const int least = std::min(0, std::ilogb(largest));
    if (nodes < 2) return least;
    constexpr std::uint64_t kBudget = std::uint64_t{1} << 51;
    // C (N + 2) ≤ 2^51 with C = 2 (N − 1) w: w ≤ 2^51 / (2 (N − 1) (N + 2)), in whole steps (at
    // most 2^48, as N ≥ 2).
    const auto n = static_cast<long double>(nodes);
    const auto most =
        static_cast<std::int64_t>(std::floor(static_cast<long double>(kBudget) / (2.0L * (n - 1.0L) * (n + 2.0L))));
    if (matching_weight(std::ldexp(largest, -least)) <= most) return least;
    // Start near the answer (largest · 65536 / 2^shift ≤ most), then go up by ones: the rounding
    // of the last half step can ask for one more.
    int shift = least;
    if (most > 0) shift = std::max(least, std::ilogb(largest) + 16 - std::ilogb(static_cast<double>(most)) - 1);
    while (matching_weight(std::ldexp(largest, -shift)) > most) ++shift;
    return shift;
}

std::size_t search_breadth(std::size_t defects, Count k_base, double k_mult) {
    Count k = k_base;
    if (defects > kNarrowSearchMaxDefects) {
        const double wide = std::ceil(std::sqrt(static_cast<double>(defects)) * k_mult);
        Count scaled = 0;
        if (std::isnan(wide) || wide <= 0)
            scaled = 0;
        else if (wide >= 18446744073709551616.0)
            scaled = std::numeric_limits<Count>::max();
        else
            scaled = static_cast<Count>(wide);
        k = std::max(k, scaled);
    }
    k = std::min<Count>(k, defects == 0 ? 0 : defects - 1);
    if (k == 0) k = 1;
    return static_cast<std::size_t>(k);
}

}  // namespace tarvex
