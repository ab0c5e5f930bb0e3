#include "core/matching_weight.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tarvex {
namespace {

TEST(SearchBreadth, SpaceTimeBreadthIsFourUpToFortyDefectsThenTwiceTheRoot) {
    // Base 4 and multiplier 2: ceil(√41 + √41) = 13 at 41 defects, never more than the others.
    for (auto [n, k] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 4}, {40, 4}, {41, 13}, {100, 20}, {1000, 64}}) {
        EXPECT_EQ(search_breadth(n, 4, 2.0), k) << n;
    }
}

}  // namespace
}  // namespace tarvex
