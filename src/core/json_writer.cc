#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "core/errors.h"
#include "core/json_packed.h"

namespace tarvex {
namespace {

/// Decimal digits of a number.
std::size_t digit_count(std::uint32_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

/// How many bytes the escape of each byte adds to it: 1 for the two-character escapes, 5 for
/// the bytes below 0x20 written as \u00XX, 0 for every byte written as it is.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 5;
    for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[static_cast<unsigned char>(c)] = 1;
    return t;
}();

std::size_t escape_extra(std::string_view text) {
    std::size_t extra = 0;
    for (const char c : text) extra += kEscapeExtra[static_cast<unsigned char>(c)];
    return extra;
}

/// `text` escaped as inside a JSON string, without the quotes, written into room made once.
void append_json_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t extra = escape_extra(text);
    if (extra == 0) {
        out.append(text);
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + text.size() + extra);
    char* p = out.data() + at;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (kEscapeExtra[c]) {
            case 0:
                *p++ = ch;
                break;
            case 1:
                *p++ = '\\';
                switch (c) {
                    case '\b':
                        *p++ = 'b';
                        break;
                    case '\t':
                        *p++ = 't';
                        break;
                    case '\n':
                        *p++ = 'n';
                        break;
                    case '\f':
                        *p++ = 'f';
                        break;
                    case '\r':
                        *p++ = 'r';
                        break;
                    default:  // the double quote and the backslash stand for themselves
                        *p++ = ch;
                }
                break;
            default:
                *p++ = '\\';
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xF];
        }
    }
}

/// The decimal text of an integer, written straight into `out`.
template <class T>
void append_integer(std::string& out, T value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

template <class J>
void write_compact(std::string& out, const J& v);

template <class J>
void write_scalar(std::string& out, const J& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
            out.append("null", 4);
            return;
        case value_t::boolean:
            if (*v.template get_ptr<const typename J::boolean_t*>()) {
                out.append("true", 4);
            } else {
                out.append("false", 5);
            }
            return;
        case value_t::number_integer:
            append_integer(out, *v.template get_ptr<const typename J::number_integer_t*>());
            return;
        case value_t::number_unsigned:
            append_integer(out, *v.template get_ptr<const typename J::number_unsigned_t*>());
            return;
        case value_t::number_float:
            out += json_float_text(*v.template get_ptr<const typename J::number_float_t*>());
            return;
        case value_t::string:
            append_json_string(out, *v.template get_ptr<const typename J::string_t*>());
            return;
        default:
            if (const auto text = json_number_text(v)) {
                out.append(*text);
                return;
            }
            throw InternalError("JSON writer: a binary or discarded value cannot be written");
    }
}

/// The packed array that a value of an ordered tree holds: the reader packs into plain trees only.
template <class J>
std::optional<JsonPacked> packed_of(const J& v) {
    if constexpr (std::is_same_v<J, Json>) {
        return JsonPacked::of(v);
    } else {
        return std::nullopt;
    }
}

void write_packed_compact(std::string& out, const JsonPacked& p) {
    out += '[';
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i != 0) out += ',';
        if (p.has_rows()) {
            write_packed_compact(out, p.row(i));
        } else {
            append_integer(out, p.number(i));
        }
    }
    out += ']';
}

template <class J>
void write_compact(std::string& out, const J& v) {
    if (const auto packed = packed_of(v)) {
        write_packed_compact(out, *packed);
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write_compact(out, e);
        }
        out += ']';
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, it.key());
            out += ':';
            write_compact(out, it.value());
        }
        out += '}';
    } else {
        write_scalar(out, v);
    }
}

/// The indented writer writes its text either as it is or as it stands between the quotes of
/// a JSON string (the form append_json_string gives it), in one pass.
enum class PrettyForm { kPlain, kEscaped };

/// A newline and `indent` spaces.
template <PrettyForm Form>
void append_line_break(std::string& out, std::size_t indent) {
    static constexpr std::string_view kSpaces = "                                                                ";
    if constexpr (Form == PrettyForm::kEscaped) {
        out.append("\\n", 2);
    } else {
        out += '\n';
    }
    for (; indent > kSpaces.size(); indent -= kSpaces.size()) out.append(kSpaces);
    out.append(kSpaces.data(), indent);
}

/// A string value or key of the indented text.
template <PrettyForm Form>
void append_pretty_string(std::string& out, std::string_view text) {
    if constexpr (Form == PrettyForm::kPlain) {
        append_json_string(out, text);
    } else if (escape_extra(text) == 0) {
        // Its quotes are the only bytes that the second escape changes.
        out.append("\\\"", 2);
        out.append(text);
        out.append("\\\"", 2);
    } else {
        std::string quoted;
        append_json_string(quoted, text);
        append_json_escaped(out, quoted);
    }
}

/// A packed array in the indented form, as the tree's array of its values is written; an array of
/// numbers is written into room made for it at once (the answer of a large batch is one).
template <PrettyForm Form>
void write_packed_pretty(std::string& out, const JsonPacked& p, std::size_t indent) {
    if (p.size() == 0) {
        out.append("[]", 2);
        return;
    }
    if (p.has_rows()) {
        out += '[';
        for (std::size_t i = 0; i < p.size(); ++i) {
            append_line_break<Form>(out, indent + 2);
            write_packed_pretty<Form>(out, p.row(i), indent + 2);
            out += ',';
        }
        out.pop_back();
        append_line_break<Form>(out, indent);
        out += ']';
        return;
    }
    // One element's line break, written before it.
    std::string element_break;
    append_line_break<Form>(element_break, indent + 2);
    std::string closing_break;
    append_line_break<Form>(closing_break, indent);
    std::size_t digits = 0;
    if (const auto block = p.as_bytes()) {
        for (const std::uint8_t b : *block) digits += b >= 100 ? 3 : b >= 10 ? 2 : 1;
    } else {
        for (std::size_t i = 0; i < p.size(); ++i) digits += digit_count(p.number(i));
    }
    // '[', each element's break, digits and comma, no comma after the last, the closing break, ']'.
    const std::size_t bytes = 1 + p.size() * (element_break.size() + 1) + digits - 1 + closing_break.size() + 1;
    // A few KB more for what the value holds after the array, so that a large answer is not moved
    // to a larger block for its last members.
    const std::size_t at = out.size();
    out.reserve(at + bytes + 4096);
    out.resize(at + bytes);
    char* w = out.data() + at;
    *w++ = '[';
    for (std::size_t i = 0; i < p.size(); ++i) {
        std::memcpy(w, element_break.data(), element_break.size());
        w += element_break.size();
        w = std::to_chars(w, w + 10, p.number(i)).ptr;
        *w++ = ',';
    }
    --w;  // the comma after the last
    std::memcpy(w, closing_break.data(), closing_break.size());
    w += closing_break.size();
    *w = ']';
}

template <PrettyForm Form, class J>
void write_pretty(std::string& out, const J& v, std::size_t indent) {
    using nlohmann::detail::value_t;
    if (const auto packed = packed_of(v)) {
        write_packed_pretty<Form>(out, *packed, indent);
        return;
    }
    switch (v.type()) {
        case value_t::array: {
            const auto& elements = *v.template get_ptr<const typename J::array_t*>();
            if (elements.empty()) {
                out.append("[]", 2);
                return;
            }
            out += '[';
            for (const J& e : elements) {
                append_line_break<Form>(out, indent + 2);
                write_pretty<Form>(out, e, indent + 2);
                out += ',';
            }
            out.pop_back();  // the comma after the last one
            append_line_break<Form>(out, indent);
            out += ']';
            return;
        }
        case value_t::object: {
            const auto& members = *v.template get_ptr<const typename J::object_t*>();
            if (members.empty()) {
                out.append("{}", 2);
                return;
            }
            out += '{';
            for (const auto& [key, value] : members) {
                append_line_break<Form>(out, indent + 2);
                append_pretty_string<Form>(out, key);
                out.append(": ", 2);
                write_pretty<Form>(out, value, indent + 2);
                out += ',';
            }
            out.pop_back();
            append_line_break<Form>(out, indent);
            out += '}';
            return;
        }
        case value_t::string:
            append_pretty_string<Form>(out, *v.template get_ptr<const typename J::string_t*>());
            return;
        default:
            // Numbers, booleans and null hold no byte that an escape changes.
            write_scalar(out, v);
    }
}

}  // namespace

std::string json_float_text(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e±x.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    std::string digits;
    for (; sci[i] != 'e'; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exp10 = std::stoi(std::string(sci.substr(i + 1)));
    const int n = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    if (exp10 >= -5 && exp10 <= 15) {
        if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else if (point > 0) {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp10);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_escaped(out, text);
    out += '"';
}

void write_json_compact(std::string& out, const Json& value) { write_compact(out, value); }
void write_json_compact(std::string& out, const OrderedJson& value) { write_compact(out, value); }
void write_json_pretty(std::string& out, const Json& value) { write_pretty<PrettyForm::kPlain>(out, value, 0); }
void write_json_pretty(std::string& out, const OrderedJson& value) { write_pretty<PrettyForm::kPlain>(out, value, 0); }
void write_json_pretty_escaped(std::string& out, const Json& value) {
    write_pretty<PrettyForm::kEscaped>(out, value, 0);
}

}  // namespace tarvex
