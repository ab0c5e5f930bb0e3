#include "multiround/lower_layers.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(LowerLayers, PartsAreBuiltOnceWithinTheBudgetAndACopyStartsEmpty) {
    const LowerLayers lower(4, 1000);
    int builds = 0;
    Count given = 0;
    auto build = [&](LowerLayers::Parts& parts, Count block_bytes) {
        ++builds;
        given = block_bytes;
        parts.time_tree.dist.assign(3, 1.0);
    };
    // Two rounds: their trees and records (600 bytes) and the whole block they want (300).
    const LowerLayers::Parts* two = lower.get(2, 600, 300, build);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(given, 300u);
    EXPECT_EQ(two->time_tree.dist.size(), 3u);
    EXPECT_EQ(lower.get(2, 600, 300, build), two);
    EXPECT_EQ(builds, 1);
    // One round wants 200 fixed bytes where 100 are left: none kept, and none later either.
    EXPECT_EQ(lower.get(1, 200, 0, build), nullptr);
    EXPECT_EQ(lower.get(1, 10, 0, build), nullptr);
    EXPECT_EQ(builds, 1);
    // Three rounds fit their 40 fixed bytes; the block gets what is left.
    ASSERT_NE(lower.get(3, 40, 500, build), nullptr);
    EXPECT_EQ(given, 60u);
    EXPECT_EQ(lower.used_bytes(), 1000u);
    EXPECT_THROW(lower.get(4, 0, 0, build), InternalError);
    EXPECT_THROW(lower.get(0, 0, 0, build), InternalError);

    const LowerLayers copy = lower;
    EXPECT_EQ(copy.used_bytes(), 0u);
    EXPECT_NE(copy.get(1, 10, 0, build), nullptr);
    EXPECT_EQ(builds, 3);
}

}  // namespace
}  // namespace tarvex
