/*
 * Checks siphash against known outputs: SipHash-2-4 with the paper key and SipHash-1-3 with an
 * all-zero key. The inputs end in a partial block or fill whole blocks. A last test checks that
 * two random keys differ.
 */
#include "core/siphash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tarvex {
namespace {

// Bytes 0, 1, ..., n-1; the inputs here stay well below 256 bytes, so none wraps.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

// Key 00 01 .. 0f of the SipHash paper.
constexpr SipKey kPaperKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
    EXPECT_EQ(siphash(kPaperKey, {}, 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(kPaperKey, counting(15), 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, MatchesAnIndependentSipHash13) {
    // CPython's bytes hash is SipHash-1-3; with PYTHONHASHSEED=0 its key is all zeros.
    struct Case {
        std::vector<std::uint8_t> data;
        std::uint64_t hash;
    };
    const std::vector<Case> cases = {
        {{'a', 'b', 'c'}, 0xc03bc3a0042630f2ULL},
        {counting(15), 0xf30eb725bb91c9eaULL},
        {counting(64), 0x75e05fd5bbc870c6ULL},
    };
    for (const Case& c : cases) EXPECT_EQ(siphash13(SipKey{}, c.data), c.hash) << c.data.size();
}

// Two independent 128-bit draws match only by chance, so a failure points at the random source or
// at how the halves are assembled.
TEST(SipHash, RandomKeysDiffer) {
    const SipKey a = random_sip_key(), b = random_sip_key();
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
}  // namespace tarvex
