/*
 * Checks pack_bits against hand-worked cases and against a bit-by-bit reference on random
 * syndromes, checks that unpack_bits reverses it at lengths around word boundaries, and checks
 * that each throws InternalError when a set bit has no word to land in or the words hold too few
 * bits.
 */
#include "core/bitpack.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
using Words = std::vector<std::uint64_t>;

// Words start filled with this value, so any word pack_bits fails to overwrite shows up as a
// mismatch.
constexpr std::uint64_t kStale = 0xDEADBEEFCAFEF00Dull;

// Gives `len` zero bytes with `value` at each listed index; an even value such as 2 makes bytes
// whose bit 0 is clear, which must pack as 0.
Bytes ones_at(std::size_t len, std::initializer_list<std::size_t> ones, Byte value = 1) {
    Bytes bytes(len, 0);
    for (const std::size_t i : ones) bytes[i] = value;
    return bytes;
}

TEST(PackBits, PacksBitZeroOfEachByteAndClearsEveryWord) {
    struct Case {
        const char* name;
        Bytes syndrome;
        std::size_t words;
        Words expected;
    };
    // Worked: {1, 0, 1} sets bits 0 and 2, so 1 + 4 = 5; byte 69 is bit 69 - 64 = 5 of word 1,
    // which is 32; {2, 3, 0xFF, 0xFE} keeps only the odd bytes at indices 1 and 2, which is
    // 0b0110.
    const Case cases[] = {
        {"three bytes", {1, 0, 1}, 1, {5}},
        {"byte 69 of 70 into two words", ones_at(70, {69}), 2, {0, 32}},
        {"64 ones fill one word", Bytes(64, 1), 1, {~std::uint64_t{0}}},
        {"bits 63 and 64 straddle words", ones_at(65, {63, 64}), 2, {std::uint64_t{1} << 63, 1}},
        {"only bit 0 of a byte counts", {2, 3, 0xFF, 0xFE}, 1, {0b0110}},
        {"zero syndrome into zero words", Bytes(10, 0), 0, {}},
        {"empty syndrome into zero words", {}, 0, {}},
        {"empty syndrome clears stale words", {}, 2, {0, 0}},
        {"words past the syndrome are cleared", {1}, 3, {1, 0, 0}},
        {"full groups clear stale bits", Bytes(128, 0), 2, {0, 0}},
        // Bytes past 64 * W are fine while their bit 0 is clear.
        {"trailing clear bytes past the words", ones_at(200, {3}), 1, {8}},
        {"trailing even bytes past the words", ones_at(200, {100, 199}, 2), 1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Words words(c.words, kStale);
        pack_bits(words, c.syndrome);
        EXPECT_EQ(words, c.expected);
    }
}

TEST(PackBits, SetBitBeyondTheWordsIsInternalError) {
    struct Case {
        const char* name;
        Bytes syndrome;
        std::size_t words;
    };
    // Each case has a byte with bit 0 set whose word index i / 64 is at or past the word count;
    // for example, byte 64 needs word 1, but only one word exists.
    const Case cases[] = {
        {"byte 64 into one word", ones_at(65, {64}), 1},
        {"one set byte into zero words", {1}, 0},
        {"last of 200 bytes into three words", ones_at(200, {199}), 3},
        {"odd byte far past the words", ones_at(1000, {2, 999}, 3), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Words words(c.words, kStale);
        EXPECT_THROW(pack_bits(words, c.syndrome), InternalError);
    }
}

TEST(PackBits, MatchesBitByBitPackingOnRandomSyndromes) {
    std::mt19937_64 rng(0xB17BAC4u);
    for (int iter = 0; iter < 2000; ++iter) {
        const std::size_t len = rng() % 400;
        // Rounds up, so a length of 65 needs 2 words; up to two spare words check that words past
        // the syndrome are cleared.
        const std::size_t needed = (len + 63) / 64;
        const std::size_t n_words = needed + rng() % 3;
        Bytes syndrome(len);
        // Full random bytes, so higher bits are often set and must be ignored.
        for (Byte& b : syndrome) b = static_cast<Byte>(rng());
        Words expected(n_words, 0);
        for (std::size_t i = 0; i < len; ++i) {
            if ((syndrome[i] & 1u) != 0) expected[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        Words words(n_words);
        // Random starting contents, which pack_bits must overwrite completely.
        for (std::uint64_t& w : words) w = rng();
        pack_bits(words, syndrome);
        ASSERT_EQ(words, expected) << "iteration " << iter << " len " << len << " words " << n_words;
    }
}

TEST(UnpackBits, ReversesPackingForEveryLengthAndRefusesTooFewWords) {
    std::mt19937_64 rng(5);
    // The lengths 63, 64 and 65 sit around the first word boundary, and 130 spans three words.
    for (std::size_t len : {0, 1, 63, 64, 65, 130}) {
        Bytes bytes(len);
        for (Byte& b : bytes) b = static_cast<Byte>(rng() % 2);
        Words words((len + 63) / 64, kStale);
        pack_bits(words, bytes);
        // Filled with 7, so a byte that unpack_bits misses can never equal the 0 or 1 expected
        // there.
        Bytes back(len, 7);
        unpack_bits(words, back);
        EXPECT_EQ(back, bytes) << len;
    }
    Bytes too_long(65);
    // 65 bits need two words; one word holds only 64.
    EXPECT_THROW(unpack_bits(Words(1, 0), too_long), InternalError);
}

}  // namespace
}  // namespace tarvex
