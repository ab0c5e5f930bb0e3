#include "core/bitpack.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/errors.h"

namespace tarvex {

void pack_bits(std::span<std::uint64_t> words, std::span<const Byte> syndrome) {
    std::fill(words.begin(), words.end(), std::uint64_t{0});

    // Whole 64-byte groups that land inside the words, one word each.
    const std::size_t full_words = std::min(words.size(), syndrome.size() / 64);
    for (std::size_t j = 0; j < full_words; ++j) {
        const Byte* group = syndrome.data() + j * 64;
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 64; ++b) word |= static_cast<std::uint64_t>(group[b] & 1u) << b;
        words[j] = word;
    }

    // The rest: a partial last group, or bytes past the words, which must all be clear.
    for (std::size_t i = full_words * 64; i < syndrome.size(); ++i) {
        if ((syndrome[i] & 1u) == 0) continue;
        check_index(i / 64, words.size(), "pack_bits word");
        words[i / 64] |= std::uint64_t{1} << (i % 64);
    }
}

void unpack_bits(std::span<const std::uint64_t> words, std::span<Byte> syndrome) {
    if (syndrome.size() > words.size() * 64) {
        throw InternalError("index out of range: unpacking " + std::to_string(syndrome.size()) + " bits from " +
                            std::to_string(words.size()) + " words");
    }
    for (std::size_t i = 0; i < syndrome.size(); ++i) syndrome[i] = static_cast<Byte>((words[i / 64] >> (i % 64)) & 1u);
}

}  // namespace tarvex
