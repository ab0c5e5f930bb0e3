/*
 * Renders the numbers, shapes and templated messages that error texts carry, into either a growing
 * std::string or FixedText's fixed buffer. put_dims writes a shape to any sink that takes string
 * views and integers through <<, so format_shape (through StringOut) and FixedText::shape print
 * the same text. format_message turns each argument into a string first, and substitute then fills
 * the template's holes from that list.
 */
#include "core/text_format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvex {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Zero is handled before to_chars so that negative zero keeps its sign as "-0".
    if (value == 0.0) return std::signbit(value) ? "-0" : "0";
    // Fixed notation of a double needs at most ~330 characters (1e308 or 5e-324).
    char buf[400];
    // Fixed format with no precision gives the shortest digits that read back exactly: 0.5 gives
    // "0.5", -1.0 gives "-1".
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    if (res.ec != std::errc()) return "NaN";
    return std::string(buf, res.ptr);
}

namespace {
/// "[4, 3]" into `out`, which takes string views and integers through <<.
template <class Out, class T>
void put_dims(Out& out, std::span<const T> dims) {
    out << "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out << ", ";
        out << dims[i];
    }
    out << "]";
}

struct StringOut {
    std::string text;
    StringOut& operator<<(std::string_view s) {
        text += s;
        return *this;
    }
    template <class T>
    requires std::is_integral_v<T> StringOut& operator<<(T v) {
        text += std::to_string(v);
        return *this;
    }
};

template <class T>
std::string join_dims(std::span<const T> dims) {
    StringOut out;
    put_dims(out, dims);
    return std::move(out.text);
}
}  // namespace

FixedText& FixedText::operator<<(std::string_view s) {
    if (cut_) return *this;
    constexpr std::string_view kCut = "...";
    if (s.size() <= kCapacity - size_) {
        s.copy(data_.data() + size_, s.size());
        size_ += s.size();
        return *this;
    }
    // Keep what fits with room for the mark.
    if (size_ > kCapacity - kCut.size()) size_ = kCapacity - kCut.size();
    const std::size_t room = kCapacity - kCut.size() - size_;
    s.copy(data_.data() + size_, room);
    size_ += room;
    kCut.copy(data_.data() + size_, kCut.size());
    size_ += kCut.size();
    cut_ = true;
    return *this;
}

FixedText& FixedText::shape(std::span<const std::int64_t> dims) {
    put_dims(*this, dims);
    return *this;
}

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
        // A '{' as the last character cannot open a hole; the loop stops and the tail append keeps
        // it.
        if (hole == std::string_view::npos || hole + 1 >= tmpl.size()) break;
        const char c = tmpl[hole + 1];
        const bool sequential = c == '}';
        const bool indexed = c >= '0' && c <= '9' && hole + 2 < tmpl.size() && tmpl[hole + 2] == '}';
        const std::size_t index = indexed ? static_cast<std::size_t>(c - '0') : 0;
        // A hole is filled only when its argument exists; "{N}" reads parts[N] without moving
        // next, so "{2}-{0}-{}-{}" over a, b, c gives "c-a-a-b".
        if ((sequential && next != parts.end()) || (indexed && index < parts.size())) {
            out.append(tmpl.substr(pos, hole - pos));
            out.append(sequential ? *next++ : parts.begin()[index]);
            pos = hole + (sequential ? 2 : 3);
            continue;
        }
        if (sequential) break;  // more holes than arguments: the rest stays as written
        // An unfillable "{N}" or a brace that opens no hole is copied with its '{', and the scan
        // resumes right after it.
        out.append(tmpl.substr(pos, hole + 1 - pos));
        pos = hole + 1;
    }
    out.append(tmpl.substr(pos));
}
}  // namespace detail

}  // namespace tarvex
