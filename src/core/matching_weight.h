// What the matching decodes share between finding candidate pairs of defects and handing
// them to the exact matcher: the number of nearest defects each search keeps, and the integer
// matcher weight of a path length.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/types.h"

namespace tarvex {

/// Up to this many defects a search keeps its base breadth; above it the breadth grows with
/// the square root of the defect count.
inline constexpr std::size_t kNarrowSearchMaxDefects = 40;

namespace detail {
/// matching_weight outside the range of its inline form.
std::int64_t matching_weight_outside(double distance);
}  // namespace detail

/// Matcher weights count in steps of 1 / kMatchingWeightScale.
inline constexpr double kMatchingWeightScale = 65536.0;

/// W(x): x · 65536 rounded to the nearest integer (halves away from zero), saturated to the
/// signed 64-bit range; NaN gives 0. Inline for the distances of paths (x · 65536 from 0 up to
/// 2^52): there the rounding is the whole part, plus one when the fraction is at least one
/// half; x · 65536 is exact (a power of two) and so is its difference from its whole part.
inline std::int64_t matching_weight(double distance) {
    const double scaled = distance * kMatchingWeightScale;
    if (scaled >= 0.0 && scaled < 4503599627370496.0) {
        const auto whole = static_cast<std::int64_t>(scaled);
        return whole + (scaled - static_cast<double>(whole) >= 0.5 ? 1 : 0);
    }
    return detail::matching_weight_outside(distance);
}

/// An edge weight of 0 or more rounded to a whole number of matcher steps (W(w) / 65536); +inf,
/// NaN and weights of 2^36 or more (whole steps already) as they are. Searches that add such
/// weights add them exactly (up to path lengths of 2^37), so W of a path is the sum of W of its
/// edges: the matcher's weights keep the triangle inequality of the paths, and a path that runs
/// through a third defect weighs exactly its two halves together, never a step more.
inline double matching_step_weight(double w) {
    const double scaled = w * kMatchingWeightScale;
    if (!(scaled < 4503599627370496.0)) return w;
    return static_cast<double>(matching_weight(w)) / kMatchingWeightScale;
}

/// The power of two by which the weights of a graph of `nodes` nodes (boundary nodes included)
/// whose heaviest finite weight is `largest` are divided before they become whole matcher steps:
/// the least shift ≥ min(0, ⌊log2 largest⌋) that keeps every sum a decode over the graph forms
/// exact (see matching_weight.cc). So 0, weights as given, for a heaviest weight of 1 or more
/// unless largest · (nodes − 1) · (nodes + 2) exceeds about 2^34; below 1, the exponent of the
/// heaviest weight, so that a step is at most 1/65536 of it at any scale. A largest that is not
/// finite or not above 0 gives 0 (callers leave +inf and NaN out, and count a negative weight as
/// 0).
int matching_unit_shift(std::size_t nodes, double largest);

/// The weight a search adds for an edge of weight w ≥ 0 on a graph whose weights are divided by
/// 2^shift (multiplied, for a negative shift): matching_step_weight(w / 2^shift), w itself when
/// shift is 0.
inline double matching_step_weight(double w, int shift) {
    return matching_step_weight(shift == 0 ? w : std::ldexp(w, -shift));
}

/// The number of nearest other defects a search from one of `defects` defects keeps: k_base,
/// or above kNarrowSearchMaxDefects the larger of k_base and ceil(√defects · k_mult) (saturated;
/// NaN or not positive counts as 0); then at most defects − 1, and at least 1.
std::size_t search_breadth(std::size_t defects, Count k_base, double k_mult);

}  // namespace tarvex
