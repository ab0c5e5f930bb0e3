// The strict JSON reader of the tool server and the benchmarks: a cursor with the pieces of a
// reader, whose faults are described with the line and column where reading stopped, and the
// reading of a whole text. A reader may hold arrays of whole numbers packed, a block each
// (core/json_packed.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace tarvex {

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

}  // namespace tarvex
