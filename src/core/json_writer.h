// The JSON writers of the tool server and the benchmarks: a compact and an indented form, with
// one float text of their own, over trees and ordered trees (whose members stay in insertion
// order); packed arrays (core/json_packed.h) are written as the arrays they stand for.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tarvex {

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
