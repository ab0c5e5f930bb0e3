// What the matching decodes share between finding candidate pairs of defects and handing
// them to the exact matcher: the number of nearest defects each search keeps, and the integer
// matcher weight of a path length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"

namespace tarvex {

/// Up to this many defects a search keeps its base breadth; above it the breadth grows with
/// the square root of the defect count.
inline constexpr std::size_t kNarrowSearchMaxDefects = 40;

/// W(x): x · 65536 rounded to the nearest integer (halves away from zero), saturated to the
/// signed 64-bit range; NaN gives 0.
std::int64_t matching_weight(double distance);

/// The number of nearest other defects a search from one of `defects` defects keeps: k_base,
/// or above kNarrowSearchMaxDefects the larger of k_base and ceil(√defects · k_mult) (saturated;
/// NaN or not positive counts as 0); then at most defects − 1, and at least 1.
std::size_t search_breadth(std::size_t defects, Count k_base, double k_mult);

}  // namespace tarvex
