// One formatter for the numbers and shapes that messages carry.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvex {

/// Plain decimal with the fewest digits that read back to the same double, never an
/// exponent; integral values without a fraction ("-1"); NaN, inf and -inf spelled so.
std::string format_float(double value);

/// A shape as a bracketed list: "[4, 3]".
std::string format_shape(std::span<const std::int64_t> dims);
std::string format_shape(std::initializer_list<std::int64_t> dims);
/// A shape of unsigned counts, printed as given (never as negative numbers).
std::string format_shape(std::span<const std::uint64_t> dims);

/// A short text formed in a buffer of its own, never on the heap, for a message that must be
/// made when memory has run out (a MemoryError's). What does not fit is cut, and the text then
/// ends in "...".
class FixedText {
  public:
    static constexpr std::size_t kCapacity = 480;

    FixedText& operator<<(std::string_view s);
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FixedText& operator<<(T v) {
        char digits[24];
        const auto res = std::to_chars(digits, digits + sizeof(digits), v);
        return *this << std::string_view(digits, static_cast<std::size_t>(res.ptr - digits));
    }
    /// A shape as format_shape writes it.
    FixedText& shape(std::span<const std::int64_t> dims);

    std::string_view view() const { return {data_.data(), size_}; }
    bool empty() const { return size_ == 0; }

  private:
    std::array<char, kCapacity> data_{};
    std::size_t size_ = 0;
    bool cut_ = false;
};

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
inline std::string to_text(double d) { return format_float(d); }
inline std::string to_text(float f) { return format_float(static_cast<double>(f)); }
template <class T>
requires std::is_integral_v<T>
inline std::string to_text(T v) { return std::to_string(v); }
void substitute(std::string& out, std::string_view tmpl, std::initializer_list<std::string> parts);
}  // namespace detail

/// Replaces each "{}" of `tmpl`, left to right, by the next argument: integers in
/// decimal, floats by format_float, bools as true/false, strings as they are. "{N}" (one
/// digit) stands for argument N wherever it appears, so that one argument list can serve
/// templates that use only some of the arguments or use them in another order; it does not
/// advance the left-to-right position of "{}".
template <class... Args>
std::string format_message(std::string_view tmpl, const Args&... args) {
    std::string out;
    detail::substitute(out, tmpl, {detail::to_text(args)...});
    return out;
}

}  // namespace tarvex
