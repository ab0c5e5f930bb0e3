#include "core/wyrand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace tarvex {
namespace {

TEST(WyRand, PublishedOutputsFromStateZero) {
    WyRand rng(0);
    EXPECT_EQ(rng.next(), 0x9a45cd888d59f0d6ull);
    EXPECT_EQ(rng.next(), 0x01445b6a189663f5ull);
    EXPECT_EQ(rng.next(), 0x1842218b97e7a496ull);
}

TEST(WyRand, UniformDrawsScaleTheTop63Bits) {
    WyRand rng(0);
    const float f = rng.uniform_f32();
    EXPECT_EQ(f, static_cast<float>(0x9a45cd888d59f0d6ull >> 1) * 1.0842022e-19f);
    WyRand rng64(0);
    EXPECT_EQ(rng64.uniform_f64(), std::ldexp(static_cast<double>(0x9a45cd888d59f0d6ull >> 1), -63));
}

TEST(WyRand, SingleDrawThatRoundsToOneIsDiscarded) {
    // The state 0x22b49a6 (reached from the seed below in one step) outputs
    // 0xffffffb010cb7c47, whose top 63 bits round up to 2^63 in f32: u would be 1.0.
    const std::uint64_t seed = 0x22b49a6ull - WyRand::kIncrement;
    WyRand raw(seed);
    const std::uint64_t first = raw.next();
    ASSERT_EQ(first, 0xffffffb010cb7c47ull);
    ASSERT_EQ(static_cast<float>(first >> 1) * 1.0842022e-19f, 1.0f);
    const float expected = static_cast<float>(raw.next() >> 1) * 1.0842022e-19f;

    WyRand rng(seed);
    EXPECT_EQ(rng.uniform_f32(), expected);  // the second output, not 1.0
    // The double-precision draw keeps the same output: it does not round to 1.0.
    WyRand rng64(seed);
    const double u = rng64.uniform_f64();
    EXPECT_LT(u, 1.0);
    EXPECT_EQ(u, std::ldexp(static_cast<double>(first >> 1), -63));
}

TEST(WyRand, DrawsStayInTheUnitInterval) {
    WyRand rng(12345);
    for (int i = 0; i < 100000; ++i) {
        const float f = rng.uniform_f32();
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        const double d = rng.uniform_f64();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

}  // namespace
}  // namespace tarvex
