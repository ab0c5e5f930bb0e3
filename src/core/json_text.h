// JSON text of the tool server and the benchmarks: a strict reader whose faults are described
// with the line and column where reading stopped, and writers in a compact and an indented
// form with one float text of their own. Values are nlohmann::json trees (objects keep their
// members in ascending key order); the writers also take ordered trees, whose members stay in
// insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

/// A cursor over JSON text with the pieces of a strict reader. White space is space, tab,
/// carriage return and line feed. Faults are thrown as JsonFault; callers catch them where
/// they turn into a message. Numbers: an integer without sign, fraction or exponent that fits
/// in 64 bits is held unsigned; a negative one that fits in 64 bits signed is held signed (minus
/// zero becomes the float -0.0); every other number is a float, one too small for a double
/// its signed zero, and one too large for a double its text (json_number_text).
class JsonCursor {
  public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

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
    std::uint32_t read_hex4();
    void read_unicode_escape(std::string& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

/// The whole text as one JSON value, optionally surrounded by white space; a fault becomes
/// its text().
Result<Json> read_json(std::string_view text);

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
