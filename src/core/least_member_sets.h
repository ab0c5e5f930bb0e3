// Disjoint sets of 0..n-1 held in one list of labels, for grouping checks by what joins them:
// joined sets take the smaller root, so once settled every label names its set's least member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex {

/// Every element of 0..n-1 in a set of its own.
inline void least_member_sets_reset(std::vector<std::uint32_t>& label, std::size_t n) {
    label.resize(n);
    for (std::size_t x = 0; x < n; ++x) label[x] = static_cast<std::uint32_t>(x);
}

/// The root of x's set (halving the paths on the way).
inline std::uint32_t least_member_root(std::vector<std::uint32_t>& label, std::uint32_t x) {
    while (label[x] != x) x = label[x] = label[label[x]];
    return x;
}

/// Joins the sets of a and b under the smaller root.
inline void least_member_join(std::vector<std::uint32_t>& label, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t x = least_member_root(label, a), y = least_member_root(label, b);
    label[std::max(x, y)] = std::min(x, y);
}

/// Puts every label at its set's least member; whether there is more than one set.
inline bool least_member_settle(std::vector<std::uint32_t>& label) {
    bool several = false;
    for (std::size_t x = 0; x < label.size(); ++x) {
        label[x] = least_member_root(label, static_cast<std::uint32_t>(x));
        several = several || label[x] != 0;
    }
    return several;
}

}  // namespace tarvex
