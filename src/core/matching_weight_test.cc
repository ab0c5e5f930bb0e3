#include "core/matching_weight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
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

/// The definition: x · 65536 rounded half away from zero by the library, saturated; NaN gives 0.
std::int64_t defined_weight(double x) {
    if (std::isnan(x)) return 0;
    const double scaled = std::round(x * 65536.0);
    if (scaled >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

TEST(MatchingWeight, EqualsTheLibraryRoundingAtHalvesNearThemAndAtTheEndsOfItsRange) {
    constexpr double kUnit = 1.0 / 65536.0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> xs = {0.0,
                              -0.0,
                              kUnit / 2,
                              1.5 * kUnit,
                              2.5 * kUnit,
                              3.0,
                              20.723265,
                              -1.5 * kUnit,
                              68719476736.0,  // 2^36: x · 65536 = 2^52, where the inline form ends
                              1e15,
                              1e300,
                              -1e300,
                              kInf,
                              -kInf,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::min()};
    // Halves and their neighbours: a fraction one step below one half must round down, which
    // adding one half and taking the floor gets wrong.
    for (const double whole : {0.0, 1.0, 7.0, 123456.0, 4503599627370495.0, 4503599627370496.0}) {
        const double half = (whole + 0.5) * kUnit;
        for (const double x : {half, std::nextafter(half, 0.0), std::nextafter(half, kInf), whole * kUnit}) {
            xs.push_back(x);
            xs.push_back(-x);
        }
    }
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> length(0.0, 400.0);
    for (int draw = 0; draw < 20000; ++draw) xs.push_back(length(rng));
    for (const double x : xs) EXPECT_EQ(matching_weight(x), defined_weight(x)) << x;
}

TEST(MatchingStepWeight, WholeStepsWhoseSumsTurnIntoMatcherWeightsExactly) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // 0.1 is 6553.6 steps: 6554 of them. Three such edges make a path of exactly 3 x 6554 steps,
    // where three raw 0.1 make 0.30000000000000004, which W rounds to 19661.
    const double tenth = matching_step_weight(0.1);
    EXPECT_EQ(tenth, 6554.0 / 65536.0);
    EXPECT_EQ(matching_weight(tenth + tenth + tenth), 3 * matching_weight(0.1));
    EXPECT_EQ(matching_weight(0.1 + 0.1 + 0.1), 19661);
    EXPECT_EQ(matching_step_weight(0.0), 0.0);
    EXPECT_EQ(matching_step_weight(-0.0), 0.0);
    EXPECT_EQ(matching_step_weight(2.5), 2.5);
    EXPECT_EQ(matching_step_weight(0.4 / 65536.0), 0.0);
    EXPECT_EQ(matching_step_weight(68719476736.5), 68719476736.5);  // 2^36 and up: whole steps already
    EXPECT_EQ(matching_step_weight(1e300), 1e300);
    EXPECT_EQ(matching_step_weight(kInf), kInf);
    EXPECT_TRUE(std::isnan(matching_step_weight(std::numeric_limits<double>::quiet_NaN())));
    // Any sum of step weights below 2^37 is exact, so W of a path is the sum of W of its edges.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> weight(0.0, 50.0);
    for (int trial = 0; trial < 1000; ++trial) {
        double path = 0;
        std::int64_t steps = 0;
        for (int e = 0; e < 1 + trial % 40; ++e) {
            const double w = matching_step_weight(weight(rng));
            path += w;
            steps += matching_weight(w);
        }
        EXPECT_EQ(matching_weight(path), steps) << trial;
    }
}

TEST(MatchingUnitShift, WeightsAsGivenUnlessTheSumsOfTheGraphWouldOutgrowTheirExactRange) {
    // The shift is the least from min(0, ⌊log2 largest⌋) up that keeps C · (N + 2) ≤ 2^51,
    // C = 2 (N − 1) W(largest / 2^shift): 0 for the weights of 1 or more and graphs of ordinary
    // decodes, the exponent of the heaviest weight below 1 (a step at most 1/65536 of it), and
    // one less would break the bound or make the step coarser than that.
    auto fits = [](std::size_t nodes, double largest, int shift) {
        const long double c = 2.0L * static_cast<long double>(nodes - 1) *
                              static_cast<long double>(matching_weight(std::ldexp(largest, -shift)));
        return c * static_cast<long double>(nodes + 2) <= 2251799813685248.0L;  // 2^51
    };
    constexpr int kAny = 2000;  // the least that fits, whatever it is
    struct Case {
        std::size_t nodes;
        double largest;
        int shift;
    };
    const double denormal = std::numeric_limits<double>::denorm_min();
    const std::vector<Case> cases = {{2, 0.0, 0},
                                     {2, 1.0, 0},
                                     {2, 4e9, 0},
                                     {2, 4e10, kAny},
                                     {17, 50.0, 0},
                                     {17, 8e9, kAny},
                                     {677, 20.72, 0},
                                     {677, 8e9, kAny},
                                     {677, 1e13, kAny},
                                     {20000, 20.72, 0},
                                     {20000, 50.0, kAny},
                                     {1000000, 1.0, kAny},
                                     {200, 1e300, kAny},
                                     {200, 1.7e308, kAny},
                                     {677, -5.0, 0},
                                     {677, std::numeric_limits<double>::infinity(), 0},
                                     {677, std::numeric_limits<double>::quiet_NaN(), 0},
                                     // Below 1: the exponent of the heaviest weight.
                                     {2, 0.999, -1},
                                     {2, 0.5, -1},
                                     {677, 0.25, -2},
                                     {170, 6.9e-3, -8},
                                     {170, 6.9e-5, -14},
                                     {170, 6.9e-7, -21},
                                     {170, 6.9e-300, -994},
                                     {170, 6.9e-310, -1028},
                                     {170, denormal, -1074},
                                     {20000, 2e-5, -16},
                                     // ... unless the graph is so large that the sums need more.
                                     {1000000, 6.9e-5, kAny},
                                     {100000000, denormal, kAny}};
    for (const Case& c : cases) {
        const int shift = matching_unit_shift(c.nodes, c.largest);
        char what[64];
        std::snprintf(what, sizeof what, "%zu nodes, largest %g", c.nodes, c.largest);
        if (c.shift != kAny) {
            EXPECT_EQ(shift, c.shift) << what;
        }
        if (!(c.largest > 0) || !std::isfinite(c.largest)) continue;
        const int least = std::min(0, std::ilogb(c.largest));
        EXPECT_GE(shift, least) << what;
        EXPECT_TRUE(fits(c.nodes, c.largest, shift)) << what;
        if (shift > least) {
            EXPECT_FALSE(fits(c.nodes, c.largest, shift - 1)) << what;
        }
    }
    // The step weight in a shifted unit is the weight divided by the power of two, in whole steps;
    // a negative shift multiplies without leaving the range of doubles on the way.
    EXPECT_EQ(matching_step_weight(3e12, 0), 3e12);
    EXPECT_EQ(matching_step_weight(3e12, 20), matching_step_weight(3e12 / 1048576.0));
    EXPECT_EQ(matching_step_weight(0.1, 0), matching_step_weight(0.1));
    EXPECT_EQ(matching_step_weight(0.1, -4), matching_step_weight(1.6));
    EXPECT_EQ(matching_step_weight(denormal, -1074), 1.0);
    EXPECT_EQ(matching_step_weight(6.9e-300, -994), matching_step_weight(std::ldexp(6.9e-300, 994)));
    EXPECT_GT(matching_step_weight(6.9e-300, -994), 1.0);
    EXPECT_LT(matching_step_weight(6.9e-300, -994), 2.0);
}

}  // namespace
}  // namespace tarvex
