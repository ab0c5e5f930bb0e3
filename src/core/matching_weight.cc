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
