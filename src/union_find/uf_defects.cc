#include "union_find/uf_defects.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "core/errors.h"

namespace tarvex::uf {

namespace {

static_assert(std::endian::native == std::endian::little, "scan_defects reads syndrome bytes as little-endian words");

/// For each 8-bit mask, the positions of its set bits in ascending order, one per byte.
constexpr std::array<std::uint64_t, 256> kSetBitPositions = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (mask & (1u << bit)) table[mask] |= static_cast<std::uint64_t>(bit) << (8 * k++);
        }
    }
    return table;
}();

/// The number of set bits of each 8-bit mask. std::popcount compiles to a library call on the
/// baseline x86-64 target (no POPCNT instruction), which costs more than the scan of a word.
constexpr std::array<Byte, 256> kSetBitCount = [] {
    std::array<Byte, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) table[mask] = static_cast<Byte>(std::popcount(mask));
    return table;
}();

}  // namespace

Index scan_defects(const Byte* syndrome, Count len, Count limit, Index* out) {
    constexpr std::uint64_t kBit0 = 0x0101010101010101ull;
    /// Multiplying a word whose only bits are the bytes' bit 0 by this moves byte k's bit to
    /// bit 56 + k, with no carry into the top byte.
    constexpr std::uint64_t kGather = 0x0102040810204080ull;
    const Count scan = std::min(len, limit);
    Index n = 0;
    auto emit = [&](std::uint64_t word, Count base) {
        const unsigned mask = static_cast<unsigned>((word * kGather) >> 56);
        const std::uint64_t positions = kSetBitPositions[mask];
        for (unsigned k = 0; k < 8; ++k) out[n + k] = static_cast<Index>(base + ((positions >> (8 * k)) & 0xFF));
        n += kSetBitCount[mask];
    };
    Count j = 0;
    for (; j + 8 <= scan; j += 8) {
        std::uint64_t word;
        std::memcpy(&word, syndrome + j, 8);
        word &= kBit0;
        if (word != 0) emit(word, j);
    }
    if (j < scan) {
        // The last 1 to 7 bytes: the word that ends at the last byte, shifted down past the bytes
        // already scanned, or byte by byte when the whole scan is shorter than a word.
        const unsigned rest = static_cast<unsigned>(scan - j);
        std::uint64_t word = 0;
        if (scan >= 8) {
            std::memcpy(&word, syndrome + scan - 8, 8);
            word >>= 8 * (8 - rest);
        } else {
            for (unsigned k = 0; k < rest; ++k) word |= static_cast<std::uint64_t>(syndrome[j + k]) << (8 * k);
        }
        word &= kBit0;
        if (word != 0) emit(word, j);
    }
    for (j = scan; j < len; ++j) {
        if (syndrome[j] & 1) check_index(static_cast<std::size_t>(j), static_cast<std::size_t>(limit), "syndrome node");
    }
    return n;
}

}  // namespace tarvex::uf
