/*
 * Tests the ChaCha12 generator against published keystreams and a published ChaCha20 block. A
 * shared helper turns the generator's 32-bit words into little-endian bytes so they can be
 * compared with the hex vectors. A third test checks that a 64-bit draw joins two word draws with
 * the first word as the low half, and that the block counter carries past 32 bits.
 */
#include "core/chacha12.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// Reads two hex digits per byte, so a trailing odd digit is dropped; std::stoi throws on a pair
// that is not hex.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Bytes past the end of the hex text stay zero, so a short key string gives a zero-padded key.
std::array<std::uint8_t, 32> key_from_hex(const std::string& hex) {
    std::array<std::uint8_t, 32> key{};
    const auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Byte i goes to bits 8i and up, so "0100000000000000" gives 1 and "0000000000000000" gives 0.
std::uint64_t u64_le(const std::string& hex) {
    const auto bytes = from_hex(hex);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
    return v;
}

/// The stream's words serialised little-endian, `n` bytes.
template <class Stream>
std::vector<std::uint8_t> keystream(Stream& s, std::size_t n) {
    // The output grows a whole word at a time, so for an n that is not a multiple of 4 it is
    // rounded up to the next multiple of 4.
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
        const std::uint32_t w = s.next_u32();
        // Low byte first: the word 0x11223344 adds 44 33 22 11.
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    return out;
}

// Published ChaCha test vectors with a 256-bit key and a 64-bit IV (the stream number): two
// blocks each, so the counter step between blocks is covered too.
TEST(ChaCha12, PublishedKeystreams) {
    struct Case {
        const char* name;
        std::string key, iv, stream;
    };
    const Case cases[] = {
        {"all zero key and IV", std::string(64, '0'), "0000000000000000",
         "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834acfa8c793a629f2c"
         "a0de6919610be82f411326be0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b442258dcda14cf111c6"
         "02b8971b8cc843e91e46ca905151c02744a6b017e69316"},
        {"one key bit", "01" + std::string(62, '0'), "0000000000000000",
         "12056e595d56b0f6eef090f0cd25a20949248c2790525d0f930218ff0b4ddd10a6002239d9a454e29e107a7d06fefdfef0210feb"
         "a044f9f29b1772c960dc29c00c7366c5cbc604240e665eb02a69372a7af979b26fbb78092ac7c4b88029a7c854513bc217bbfc7d90"
         "432e308eba15afc65aeb48ef100d5601e6afba257117a9"},
        {"one IV bit", std::string(64, '0'), "0100000000000000",
         "64b8bdf87b828c4b6dbaf7ef698de03df8b33f635714418f9836ade59be1296946c953a0f38ecffc9ecb98e81d5d99a5edfc8f9a"
         "0a45b9e41ef3b31f028f1d0f559db4a7f222c442fe23b9a2596a88285122ee4f1363896ea77ca150912ac723bff04b026a2f807e03"
         "b29c02077d7b06fc1ab9827c13c8013a6d83bd3b52a26f"},
        {"random key and IV", "c46ec1b18ce8a878725a37e780dfb7351f68ed2e194c79fbc6aebee1a667975d", "1ada31d5cf688221",
         "1482072784bc6d06b4e73bdc118bc0103c7976786ca918e06986aa251f7e9cc1b2749a0a16ee83b4242d2e99b08d7c20092b80bc"
         "466c87283b61b1b39d0ffbabd94b116bc1ebdb329b9e4f620db695544a8e3d9b68473d0c975a46ad966ed631e42aff530ad5eac7d8"
         "047adfa1e5113c91f3e3b883f1d189ac1c8fe07ba5a42b"},
    };
    for (const Case& c : cases) {
        // The block counter starts at 0, and the IV, read little-endian, is the stream number.
        ChaCha12 s(key_from_hex(c.key), 0, u64_le(c.iv));
        // 128 bytes are 32 words, which is two 64-byte blocks.
        EXPECT_EQ(keystream(s, 128), from_hex(c.stream)) << c.name;
    }
}

// The same block function with 10 double rounds reproduces ChaCha20's published blocks, which
// pins the quarter-round order and the positions of counter and nonce words.
TEST(ChaCha12, BlockFunctionMatchesChaCha20Vectors) {
    ChaChaStream<10> zero(key_from_hex(std::string(64, '0')));
    // An all-zero key with counter and stream left at their defaults must give the first published
    // block.
    EXPECT_EQ(keystream(zero, 64),
              from_hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d"
                       "84a376a43b8f41518a11cc387b669b2ee6586"));
    // Key 00..1f, block counter 1 and nonce 000000090000004a00000000: words 12..15 are
    // 1, 0x09000000, 0x4a000000, 0.
    ChaChaStream<10> rfc(key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                         0x0900000000000001ull, 0x4a000000ull);
    // Only the first block is compared, since the published vector gives one block.
    EXPECT_EQ(keystream(rfc, 64),
              from_hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98"
                       "b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
}

TEST(ChaCha12, U64DrawsTakeTheFirstWordAsLowHalfAndTheCounterCarries) {
    const auto seed = key_from_hex(std::string(64, '0'));
    // Both generators start from the same seed, so their streams line up draw for draw.
    ChaCha12 words(seed), pairs(seed);
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t lo = words.next_u32();
        const std::uint64_t hi = words.next_u32();
        // The first 32-bit draw must be the low half of the 64-bit draw.
        EXPECT_EQ(pairs.next_u64(), lo | hi << 32);
    }
    // Starting at counter 0xFFFFFFFF, one draw uses up that block, so the counter must step to
    // 2^32 and not wrap to 0.
    ChaCha12 wrap(seed, 0xFFFFFFFFull);
    wrap.next_u32();
    EXPECT_EQ(wrap.counter(), 0x100000000ull);
}

}  // namespace
}  // namespace tarvex
