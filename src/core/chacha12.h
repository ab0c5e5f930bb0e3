// ChaCha stream generator: a 32-byte seed read as eight little-endian 32-bit key words, a
// 64-bit block counter in state words 12 and 13 and a 64-bit stream number in words 14 and
// 15. The output is the sixteen 32-bit words of each block in order, block after block, so a
// seeded stream is the same on every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvex {

/// The ChaCha block function with `DoubleRounds` double rounds (6 for ChaCha12, 10 for ChaCha20)
/// over a full input state; writes the sixteen output words (the rounds' result plus the input).
template <int DoubleRounds>
void chacha_block(const std::array<std::uint32_t, 16>& input, std::array<std::uint32_t, 16>& output);

template <int DoubleRounds>
class ChaChaStream {
  public:
    /// Counter 0 and stream 0 unless given.
    explicit ChaChaStream(const std::array<std::uint8_t, 32>& seed, std::uint64_t counter = 0,
                          std::uint64_t stream = 0);

    /// The next 32-bit output word.
    std::uint32_t next_u32() {
        if (index_ == 16) refill();
        return block_[index_++];
    }

    /// The next two words, the first as the low half.
    std::uint64_t next_u64() {
        const std::uint64_t low = next_u32();
        const std::uint64_t high = next_u32();
        return low | (high << 32);
    }

    /// The block counter of the next block to be generated.
    std::uint64_t counter() const { return static_cast<std::uint64_t>(state_[12]) | std::uint64_t{state_[13]} << 32; }

  private:
    void refill();

    std::array<std::uint32_t, 16> state_{};
    std::array<std::uint32_t, 16> block_{};
    /// Next unread word of block_; 16 when it is used up.
    std::size_t index_ = 16;
};

/// ChaCha with 12 rounds.
using ChaCha12 = ChaChaStream<6>;

extern template void chacha_block<6>(const std::array<std::uint32_t, 16>&, std::array<std::uint32_t, 16>&);
extern template void chacha_block<10>(const std::array<std::uint32_t, 16>&, std::array<std::uint32_t, 16>&);
extern template class ChaChaStream<6>;
extern template class ChaChaStream<10>;

}  // namespace tarvex
