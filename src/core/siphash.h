// SipHash-c-d, the keyed hash of Aumasson and Bernstein, over byte strings: SipHash-1-3 for hash
// tables whose keys come from callers (a random key per table keeps collisions unguessable),
// SipHash-2-4 for the published test vectors.
#pragma once

#include <cstdint>
#include <span>

namespace tarvex {

/// A 128-bit SipHash key as its two little-endian 64-bit halves.
struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

/// SipHash with `c` compression rounds per 8-byte block and `d` finalization rounds.
std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int c, int d);

inline std::uint64_t siphash13(const SipKey& key, std::span<const std::uint8_t> data) {
    return siphash(key, data, 1, 3);
}

/// A key drawn from the operating system's random source (getrandom); an InternalError when
/// that source fails.
SipKey random_sip_key();

}  // namespace tarvex
