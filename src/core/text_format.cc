#include "core/text_format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvex {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0" : "0";
    // Fixed notation of a double needs at most ~330 characters (1e308 or 5e-324).
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    if (res.ec != std::errc()) return "NaN";
    return std::string(buf, res.ptr);
}

namespace {

/// The length of the strict UTF-8 sequence at p (end - p > 0), or, when it is not one, the
/// negated length of its maximal invalid subpart: a lead byte that starts no sequence, or a
/// lead byte with the continuation bytes that still fit it.
std::ptrdiff_t utf8_sequence_at(const unsigned char* p, const unsigned char* end) {
    const unsigned char b = *p;
    if (b < 0x80) return 1;
    std::ptrdiff_t tail;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
        tail = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        tail = 2;
        if (b == 0xE0) lo = 0xA0;  // shorter than three bytes otherwise
        if (b == 0xED) hi = 0x9F;  // surrogates otherwise
    } else if (b >= 0xF0 && b <= 0xF4) {
        tail = 3;
        if (b == 0xF0) lo = 0x90;  // shorter than four bytes otherwise
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF otherwise
    } else {
        return -1;  // a continuation byte first, an overlong two-byte lead, or above F4
    }
    std::ptrdiff_t k = 1;
    for (; k <= tail && p + k < end; ++k) {
        const unsigned char c = p[k];
        const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!fits) break;
    }
    return k == tail + 1 ? k : -k;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const std::ptrdiff_t n = utf8_sequence_at(p, end);
        if (n < 0) return false;
        p += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* p = begin;
    const auto* end = p + bytes.size();
    while (p < end) {
        const std::ptrdiff_t n = utf8_sequence_at(p, end);
        if (n > 0) {
            out.append(bytes.substr(static_cast<std::size_t>(p - begin), static_cast<std::size_t>(n)));
            p += n;
        } else {
            out.append("\xEF\xBF\xBD");
            p -= n;
        }
    }
    return out;
}

namespace {
template <class T>
std::string join_dims(std::span<const T> dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    out += "]";
    return out;
}
}  // namespace

std::string format_shape(std::span<const std::int64_t> dims) { return join_dims(dims); }

std::string format_shape(std::initializer_list<std::int64_t> dims) {
    return join_dims(std::span<const std::int64_t>(dims.begin(), dims.size()));
}

std::string format_shape(std::span<const std::uint64_t> dims) { return join_dims(dims); }

namespace detail {
void substitute(std::string& out, std::string_view tmpl, std::initializer_list<std::string> parts) {
    const std::string* next = parts.begin();
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        std::size_t hole = tmpl.find('{', pos);
        if (hole == std::string_view::npos || hole + 1 >= tmpl.size()) break;
        const char c = tmpl[hole + 1];
        const bool sequential = c == '}';
        const bool indexed = c >= '0' && c <= '9' && hole + 2 < tmpl.size() && tmpl[hole + 2] == '}';
        const std::size_t index = indexed ? static_cast<std::size_t>(c - '0') : 0;
        if ((sequential && next != parts.end()) || (indexed && index < parts.size())) {
            out.append(tmpl.substr(pos, hole - pos));
            out.append(sequential ? *next++ : parts.begin()[index]);
            pos = hole + (sequential ? 2 : 3);
            continue;
        }
        if (sequential) break;  // more holes than arguments: the rest stays as written
        out.append(tmpl.substr(pos, hole + 1 - pos));
        pos = hole + 1;
    }
    out.append(tmpl.substr(pos));
}
}  // namespace detail

}  // namespace tarvex
