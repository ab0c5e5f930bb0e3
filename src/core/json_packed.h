// Arrays of whole numbers held packed, a block each, as a packing JSON reader holds them
// (JsonCursor::pack_arrays), and the view through which their readers read them (JsonPacked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/json.h"

namespace tarvex {

/// Arrays of whole numbers as a packing reader holds them (JsonCursor::pack_arrays): an array whose
/// every element is an integer from 0 to 4294967295 (written without sign, fraction or exponent) is
/// one block, a byte a value when every value is at most 255 and four bytes a value otherwise; an
/// array whose every element is such an array, or an empty one, is one block of its rows. Each is
/// a binary value of its subtype, so no array to the tree (is_array() is false): its readers read
/// it through JsonPacked, and the writers write it as the array it stands for. An empty array, and
/// any other, stays the tree's.
inline constexpr std::uint8_t kJsonPackedBytesSubtype = 0x42;
inline constexpr std::uint8_t kJsonPackedWordsSubtype = 0x57;
inline constexpr std::uint8_t kJsonPackedRowsSubtype = 0x52;

/// A packed array as its readers see it: an array of numbers, or an array of rows (each an array
/// of numbers). A view into the value it was taken of, which must outlive it.
class JsonPacked {
  public:
    /// The packed array that `value` holds; nothing for any other value (a tree's array included).
    static std::optional<JsonPacked> of(const Json& value);
    /// The value of a packed array of these numbers: bytes when each is at most 255 (the block
    /// taken as it is), else words. Empty arrays are the tree's: not for these.
    static Json numbers(std::span<const std::uint32_t> values);
    static Json bytes(std::vector<std::uint8_t> values);
    /// The value of a packed array of rows: row r is values[ends[r - 1] .. ends[r]) (from 0 for
    /// the first).
    static Json rows(std::span<const std::uint32_t> ends, std::span<const std::uint32_t> values);

    /// Whether its elements are rows rather than numbers.
    bool has_rows() const { return ends_ != nullptr; }
    /// Its elements: numbers, or rows.
    std::size_t size() const { return size_; }
    /// Number i of an array of numbers.
    std::uint32_t number(std::size_t i) const;
    /// The numbers as the bytes they are held in, for an array of numbers each at most 255.
    std::optional<std::span<const std::uint8_t>> as_bytes() const;
    /// Row i of an array of rows: an array of numbers (possibly empty).
    JsonPacked row(std::size_t i) const;
    /// The numbers of every row back to back, in order (an array of rows).
    std::size_t row_numbers() const;

  private:
    JsonPacked(const std::uint8_t* data, std::size_t size, std::size_t width, const std::uint8_t* ends)
        : data_(data), size_(size), width_(width), ends_(ends) {}
    std::size_t row_end(std::size_t i) const;

    const std::uint8_t* data_;
    std::size_t size_;
    /// Bytes per number: 1 or 4.
    std::size_t width_;
    /// Of an array of rows: the ends of its rows (four bytes each); its numbers at `data_`.
    const std::uint8_t* ends_;
};

}  // namespace tarvex
