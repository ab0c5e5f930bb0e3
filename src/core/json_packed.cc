/*
 * Builds and reads the binary JSON values that hold packed arrays of whole numbers. The makers
 * (numbers, bytes, rows) write a block of single bytes or of host-order four-byte words, tagged
 * with one of three subtypes. of reads the subtype back to choose the view's width and, for rows,
 * where the row ends and the numbers start. Each view keeps raw pointers into the binary value's
 * storage, so number, row and row_numbers read straight from that block and need the value to stay
 * alive and unchanged.
 */
#include "core/json_packed.h"

#include <algorithm>
#include <cstring>

namespace tarvex {
namespace {

// memcpy reads a word at any alignment, in the host byte order that store_words wrote it in.
std::uint32_t load_word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store_words(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> words) {
    const std::size_t at = out.size();
    out.resize(at + words.size() * sizeof(std::uint32_t));
    // The guard keeps memcpy from being handed the data pointer of an empty span, which may be
    // null.
    if (!words.empty()) std::memcpy(out.data() + at, words.data(), words.size() * sizeof(std::uint32_t));
}

}  // namespace

std::optional<JsonPacked> JsonPacked::of(const Json& value) {
    const auto* bytes = value.get_ptr<const Json::binary_t*>();
    if (bytes == nullptr || !bytes->has_subtype()) return std::nullopt;
    const std::uint8_t* data = bytes->data();
    switch (bytes->subtype()) {
        case kJsonPackedBytesSubtype:
            return JsonPacked(data, bytes->size(), 1, nullptr);
        case kJsonPackedWordsSubtype:
            // The count is whole words, so any trailing bytes past a multiple of four are not read
            // as a number.
            return JsonPacked(data, bytes->size() / 4, 4, nullptr);
        case kJsonPackedRowsSubtype: {
            const std::size_t rows = load_word(data);
            // The rows block is a count word, then one end word per row, then the numbers; for
            // ends {2, 2, 5} the ends sit at bytes 4..15 and the numbers start at byte 4 * (1 + 3)
            // = 16.
            return JsonPacked(data + 4 * (1 + rows), rows, 4, data + 4);
        }
        default:
            return std::nullopt;
    }
}

Json JsonPacked::numbers(std::span<const std::uint32_t> values) {
    std::uint32_t largest = 0;
    for (const std::uint32_t v : values) largest = std::max(largest, v);
    // Each value is narrowed to one byte here, which is exact because none exceeds 255; an empty
    // span also lands here, since largest stays 0.
    if (largest <= 255) return bytes(std::vector<std::uint8_t>(values.begin(), values.end()));
    std::vector<std::uint8_t> block;
    store_words(block, values);
    return Json::binary(std::move(block), kJsonPackedWordsSubtype);
}

Json JsonPacked::bytes(std::vector<std::uint8_t> values) {
    return Json::binary(std::move(values), kJsonPackedBytesSubtype);
}

Json JsonPacked::rows(std::span<const std::uint32_t> ends, std::span<const std::uint32_t> values) {
    std::vector<std::uint8_t> block;
    block.reserve(4 * (1 + ends.size() + values.size()));
    const std::uint32_t count = static_cast<std::uint32_t>(ends.size());
    store_words(block, std::span<const std::uint32_t>(&count, 1));
    store_words(block, ends);
    store_words(block, values);
    return Json::binary(std::move(block), kJsonPackedRowsSubtype);
}

std::uint32_t JsonPacked::number(std::size_t i) const { return width_ == 1 ? data_[i] : load_word(data_ + 4 * i); }

std::optional<std::span<const std::uint8_t>> JsonPacked::as_bytes() const {
    if (width_ != 1 || has_rows()) return std::nullopt;
    return std::span<const std::uint8_t>(data_, size_);
}

std::size_t JsonPacked::row_end(std::size_t i) const { return load_word(ends_ + 4 * i); }

JsonPacked JsonPacked::row(std::size_t i) const {
    // Row i runs from the previous row's end to its own; with ends {2, 2, 5}, row 1 is [2, 2),
    // which is empty, and row 2 is [2, 5), three numbers.
    const std::size_t begin = i == 0 ? 0 : row_end(i - 1);
    return JsonPacked(data_ + 4 * begin, row_end(i) - begin, 4, nullptr);
}

// The last row's end is the total count of numbers in all rows, for example 5 for ends {2, 2, 5}.
std::size_t JsonPacked::row_numbers() const { return size_ == 0 ? 0 : row_end(size_ - 1); }

}  // namespace tarvex
