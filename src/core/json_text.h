// JSON text of the tool server and the benchmarks: a strict reader whose faults are described
// with the line and column where reading stopped, and writers in a compact and an indented
// form with one float text of their own. Values are nlohmann::json trees (objects keep their
// members in ascending key order); the writers also take ordered trees, whose members stay in
// insertion order. A reader may hold arrays of whole numbers packed, a block each (JsonPacked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace tarvex {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

/// Arrays and objects nest at most this deep; the outermost counts as the first level.
inline constexpr std::size_t kJsonMaxDepth = 127;

/// A reading fault: what was wrong and where reading stopped. `line` counts from 1; `column`
/// counts the bytes of that line up to the stop, the offending byte included (0 right after a
/// newline).
struct JsonFault {
    std::string description;
    std::size_t line = 0;
    std::size_t column = 0;

    /// "{description} at line {line} column {column}".
    std::string text() const;
};

/// A number beyond the double range (1e400, -1e400, 400 nines) as the reader holds it: the text
/// it was written in, in a binary value of this subtype. It is no number to the tree
/// (is_number() is false), so every reader of a number refuses it as it refuses any other
/// value, and the writers write it back as it stood.
inline constexpr std::uint8_t kJsonNumberTextSubtype = 0x4E;

/// The value that holds the number text `text` (a valid JSON number token).
Json json_number_text_value(std::string_view text);
/// The text of a number beyond the double range; nothing for any other value.
template <class J>
std::optional<std::string_view> json_number_text(const J& value) {
    const auto* bytes = value.template get_ptr<const typename J::binary_t*>();
    if (bytes == nullptr || !bytes->has_subtype() || bytes->subtype() != kJsonNumberTextSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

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

/// A cursor over JSON text with the pieces of a strict reader. White space is space, tab,
/// carriage return and line feed. Faults are thrown as JsonFault; callers catch them where
/// they turn into a message. Numbers: an integer without sign, fraction or exponent that fits
/// in 64 bits is held unsigned; a negative one that fits in 64 bits signed is held signed (minus
/// zero becomes the float -0.0); every other number is a float, one too small for a double
/// its signed zero, and one too large for a double its text (json_number_text).
class JsonCursor {
  public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    /// From now on arrays of whole numbers are read packed (JsonPacked), as they are read: no node
    /// is made per number.
    void pack_arrays() { pack_ = true; }
    /// Calls `check` between elements each time another `every` bytes have been read: for a caller
    /// that watches what the reading holds as it goes. It may throw to stop the reading.
    void watch(std::size_t every, std::function<void()> check);

    /// Skips white space and returns the next byte without taking it; nothing at the end.
    std::optional<unsigned char> peek_after_ws();
    void bump() { ++pos_; }
    std::size_t pos() const { return pos_; }

    /// Reads one value of any kind at the cursor (after white space).
    Json read_value();
    /// Reads a string whose opening quote has been taken, through its closing quote.
    std::string read_string_body();

    /// What stands at the cursor, worded for "invalid type: {}, expected {}": a scalar is read
    /// (its syntax faults are thrown) and described ("null", "boolean `true`", "integer `5`",
    /// "floating point `1.5`", a number beyond the double range as "floating point `1e400`",
    /// "string \"x\""); an array or object is not read ("sequence", "map"). End of text and bytes that start no value
    /// are thrown as faults.
    std::string describe_value_at_cursor();

    /// Entering an array or object at the cursor's '[' or '{' (not yet taken), and leaving it.
    void enter_container();
    void leave_container() { --depth_; }

    /// Between the elements of an array whose '[' has been taken: true when another element
    /// follows (the cursor stands before it), false at the closing ']' (not taken). `first` is
    /// true before the first element and is cleared here.
    bool next_array_element(bool& first);
    /// After the last element read: takes the ']' or throws for what stands there instead.
    void finish_array();
    /// Between the members of an object whose '{' has been taken: true when a key follows (the
    /// cursor stands at its opening quote), false at the closing '}' (not taken).
    bool next_object_key(bool& first);
    /// Takes the ':' after a key.
    void expect_colon();
    /// After the last member read: takes the '}' or throws for what stands there instead.
    void finish_object();

    /// The fault at the stop just after the next byte (at the end when there is none).
    [[noreturn]] void fail_at_peek(std::string_view description) const;
    /// The fault at the stop just after the bytes taken so far.
    [[noreturn]] void fail_here(std::string_view description) const;
    JsonFault fault_at(std::size_t stop, std::string_view description) const;

  private:
    void read_ident(std::string_view rest);
    Json read_number();
    /// An array at its '[' (not yet taken), packed where it can be.
    Json read_packed_array();
    /// An array at its '[' (not yet taken) whose every element is a whole number of at most 32 bits:
    /// its numbers appended to `numbers`, true. False, with nothing appended and the cursor where
    /// it stood, for any other array.
    bool read_row(std::vector<std::uint32_t>& numbers);
    /// A whole number of at most 32 bits at the cursor, taken; nothing (the cursor unmoved) for
    /// anything else, the faults of a number included.
    std::optional<std::uint32_t> read_small_whole();
    void at_watch();
    std::uint32_t read_hex4();
    void read_unicode_escape(std::string& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool pack_ = false;
    std::size_t watch_every_ = 0;
    std::size_t watch_at_ = static_cast<std::size_t>(-1);
    std::function<void()> watch_;
};

/// How a reader holds arrays of whole numbers: as the tree's arrays, or packed (JsonPacked).
enum class JsonArrays : std::uint8_t { kTree, kPacked };

/// The whole text as one JSON value, optionally surrounded by white space; a fault becomes
/// its text().
Result<Json> read_json(std::string_view text, JsonArrays arrays = JsonArrays::kTree);

/// Shortest text that reads back to the same double: digits in plain notation with ".0" after
/// an integral value ("1.0", "0.001", "123456.7") when the decimal exponent lies in [-5, 15],
/// else one digit before the point and an exponent without '+' or leading zeros ("1e16",
/// "1.5e-7"); "-0.0" for minus zero. Non-finite values, which JSON cannot hold, give "null".
std::string json_float_text(double value);

/// `text` as a JSON string: quotes around it; the double quote, the backslash and control
/// characters below 0x20 escaped (\b \t \n \f \r where they exist, else \u00 and two lowercase
/// hex digits); every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

/// Compact text, no white space at all.
void write_json_compact(std::string& out, const Json& value);
void write_json_compact(std::string& out, const OrderedJson& value);
/// Indented text: two spaces per level, one member or element per line, ": " after keys,
/// empty arrays and objects as [] and {}, no final newline.
void write_json_pretty(std::string& out, const Json& value);
void write_json_pretty(std::string& out, const OrderedJson& value);
/// The indented text as it stands between the quotes of a JSON string: what append_json_string
/// writes of it without its quotes, in one pass and without the indented text itself.
void write_json_pretty_escaped(std::string& out, const Json& value);

}  // namespace tarvex
