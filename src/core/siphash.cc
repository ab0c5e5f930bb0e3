/*
 * Computes SipHash with caller-chosen round counts. The key is mixed into four state words, and
 * each full 8-byte block is absorbed little-endian. The last 0 to 7 bytes are absorbed together
 * with the length's low byte in the top byte. After the finalization rounds, the four words are
 * folded by xor into the result. random_sip_key fills a 128-bit key from getrandom.
 */
#include "core/siphash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"

namespace tarvex {

namespace {

// Only called with shifts from 13 to 32, so neither shift reaches 64.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // One message word: xored into v3 before the c rounds and into v0 after them.
    void absorb(std::uint64_t m, int c) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int c, int d) {
    SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
               key.k1 ^ 0x7465646279746573ULL};
    const std::size_t n = data.size();
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(data.data() + i, 8), c);
    // For 15 bytes, whole is 8, and the last word holds bytes 8 to 14 in its low seven bytes and
    // 15 in its top byte; an empty input gives a last word of 0 and reads no byte.
    const std::uint64_t last = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(data.data() + whole, n - whole);
    s.absorb(last, c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey random_sip_key() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop runs until all 16 are filled; an
    // interrupted call is retried and any other error throws.
    while (got < sizeof bytes) {
        const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw InternalError(std::string("getrandom failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    return SipKey{load_le(bytes, 8), load_le(bytes + 8, 8)};
}

}  // namespace tarvex
