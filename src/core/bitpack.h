// Packing of a byte-per-check syndrome into 64-bit words, and back.
#pragma once

#include <cstdint>
#include <span>

#include "core/types.h"

namespace tarvex {

/// Overwrites `words` with the packed syndrome: bit i (bit i % 64 of word i / 64, from the
/// least significant bit) is bit 0 of syndrome[i]; every other bit is 0. Bytes past the words
/// may be present as long as their bit 0 is clear; a set one is an InternalError. Allocates
/// nothing.
void pack_bits(std::span<std::uint64_t> words, std::span<const Byte> syndrome);

/// The reverse: byte i of `syndrome` becomes bit i of the words (0 or 1), for every byte of
/// `syndrome`; the words must hold at least that many bits (InternalError otherwise).
/// Allocates nothing.
void unpack_bits(std::span<const std::uint64_t> words, std::span<Byte> syndrome);

}  // namespace tarvex
