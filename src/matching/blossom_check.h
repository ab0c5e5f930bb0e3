// Check and fallback of the blossom decode: the correction must reproduce the syndrome (read
// from the parities its flips reached, when every byte is 0 or 1); when it does not, the
// union-find decode and then GF(2) elimination answer instead.
#pragma once

#include <span>

#include "core/types.h"
#include "matching/blossom.h"
#include "matching/blossom_scratch.h"

namespace tarvex {

/// Whether `correction` reproduces the syndrome. Puts s.parity back to 0 on the checks the flips
/// reached.
bool blossom_correction_reproduces(const BlossomDecoder& decoder, std::span<const Byte> syndrome, BlossomScratch& s,
                                   std::span<const Byte> correction);

/// For a correction that does not reproduce the syndrome: replaces it with the fallback decoding
/// graph's verified answer, else with a GF(2) solution, else keeps it.
void blossom_fall_back(const BlossomDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> correction);

}  // namespace tarvex
