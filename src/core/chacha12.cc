/*
 * Builds the ChaCha block function and a stream generator on it, for 6 and 10 double rounds. The
 * constructor lays out the constants, key, counter and stream number in a 16-word state. Each
 * refill runs the block function on that state and then advances the counter. The header's
 * next_u32 hands out the block's words and calls refill once all 16 are used.
 */
#include "core/chacha12.h"

#include <bit>

namespace tarvex {
namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> kSigma{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// One quarter round: add, xor and rotate by 16, 12, 8 and then 7 bits, with every addition
// wrapping modulo 2^32 as unsigned arithmetic.
inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

template <int DoubleRounds>
void chacha_block(const std::array<std::uint32_t, 16>& input, std::array<std::uint32_t, 16>& output) {
    output = input;
    for (int i = 0; i < DoubleRounds; ++i) {
        // The first four quarter rounds mix the columns of the 4x4 state, and the last four mix
        // its diagonals.
        quarter_round(output, 0, 4, 8, 12);
        quarter_round(output, 1, 5, 9, 13);
        quarter_round(output, 2, 6, 10, 14);
        quarter_round(output, 3, 7, 11, 15);
        quarter_round(output, 0, 5, 10, 15);
        quarter_round(output, 1, 6, 11, 12);
        quarter_round(output, 2, 7, 8, 13);
        quarter_round(output, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) output[i] += input[i];
}

template <int DoubleRounds>
ChaChaStream<DoubleRounds>::ChaChaStream(const std::array<std::uint8_t, 32>& seed, std::uint64_t counter,
                                         std::uint64_t stream) {
    for (std::size_t i = 0; i < 4; ++i) state_[i] = kSigma[i];
    for (std::size_t i = 0; i < 8; ++i) {
        // Seed bytes 4i to 4i+3 become key word 4+i, lowest byte first, so the key does not depend
        // on the machine's byte order.
        state_[4 + i] = static_cast<std::uint32_t>(seed[4 * i]) | static_cast<std::uint32_t>(seed[4 * i + 1]) << 8 |
                        static_cast<std::uint32_t>(seed[4 * i + 2]) << 16 |
                        static_cast<std::uint32_t>(seed[4 * i + 3]) << 24;
    }
    // The low halves go in words 12 and 14, the high halves in 13 and 15.
    state_[12] = static_cast<std::uint32_t>(counter);
    state_[13] = static_cast<std::uint32_t>(counter >> 32);
    state_[14] = static_cast<std::uint32_t>(stream);
    state_[15] = static_cast<std::uint32_t>(stream >> 32);
}

template <int DoubleRounds>
void ChaChaStream<DoubleRounds>::refill() {
    // The block is made before the counter advances, so the first block uses the constructor's
    // counter.
    chacha_block<DoubleRounds>(state_, block_);
    // The 64-bit counter wraps modulo 2^64.
    if (++state_[12] == 0) ++state_[13];
    index_ = 0;
}

template void chacha_block<6>(const std::array<std::uint32_t, 16>&, std::array<std::uint32_t, 16>&);
template void chacha_block<10>(const std::array<std::uint32_t, 16>&, std::array<std::uint32_t, 16>&);
// Explicit instantiations for both round counts, matching the header's extern declarations, so
// that other files link against these copies instead of instantiating their own.
template class ChaChaStream<6>;
template class ChaChaStream<10>;

}  // namespace tarvex
