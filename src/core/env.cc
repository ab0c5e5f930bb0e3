#include "core/env.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/text_format.h"
#include "core/utf8.h"

namespace tarvex {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

/// The parts of a text that matched the digit form of the decimal float grammar.
struct DecimalForm {
    std::string_view int_digits;
    std::string_view frac_digits;
    bool exp_negative = false;
    std::string_view exp_digits;
};

/// Matches `body` (the text after its sign) against
/// ( D+ | D+ '.' D* | '.' D+ ) ( [eE] [+-]? D+ )?, all of it or nothing.
std::optional<DecimalForm> match_decimal_form(std::string_view body) {
    DecimalForm form;
    std::size_t pos = 0;
    auto take_digits = [&] {
        std::size_t begin = pos;
        while (pos < body.size() && is_digit(body[pos])) ++pos;
        return body.substr(begin, pos - begin);
    };
    form.int_digits = take_digits();
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        form.frac_digits = take_digits();
    }
    if (form.int_digits.empty() && form.frac_digits.empty()) return std::nullopt;
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
            form.exp_negative = body[pos] == '-';
            ++pos;
        }
        form.exp_digits = take_digits();
        if (form.exp_digits.empty()) return std::nullopt;
    }
    if (pos != body.size()) return std::nullopt;
    return form;
}

/// Whether a nonzero value of this form lies above 1 in magnitude (decimal exponent of its
/// leading digit >= 0). Used only for values outside the double range, which are at least
/// 1e308 or below 1e-323, so the sign of that exponent tells overflow from underflow.
bool exceeds_one(const DecimalForm& form) {
    // Every count below is bounded by the text length; the exponent saturates well above it.
    constexpr std::int64_t kCap = std::int64_t{1} << 52;
    std::int64_t exponent = 0;
    for (char c : form.exp_digits) {
        exponent = std::min(kCap, exponent * 10 + (c - '0'));
    }
    if (form.exp_negative) exponent = -exponent;
    const std::int64_t int_count = static_cast<std::int64_t>(form.int_digits.size());
    std::int64_t lead = 0;  // decimal exponent of the leading nonzero digit, exponent not yet added
    auto first_nonzero = form.int_digits.find_first_not_of('0');
    if (first_nonzero != std::string_view::npos) {
        lead = int_count - 1 - static_cast<std::int64_t>(first_nonzero);
    } else {
        first_nonzero = form.frac_digits.find_first_not_of('0');
        if (first_nonzero == std::string_view::npos) return false;  // zero
        lead = -1 - static_cast<std::int64_t>(first_nonzero);
    }
    return lead + exponent >= 0;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<double> parse_decimal_float(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    }
    std::optional<DecimalForm> form = match_decimal_form(body);
    if (!form) return std::nullopt;
    // from_chars reads the sign '-' but not '+', and rounds correctly; the form is already
    // checked, so only the whole-text match and the range remain to look at.
    std::string_view digits = text.front() == '+' ? body : text;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
    if (ptr != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc()) return value;
    if (ec == std::errc::result_out_of_range) {
        // Left unset by from_chars: the value rounds to infinity or to zero.
        return exceeds_one(*form) ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

double blossom_k_mult_setting() {
    constexpr double kDefault = 2.0;
    std::optional<std::string> text = env_text("TARVEX_BLOSSOM_K_MULT");
    if (!text) return kDefault;
    std::optional<double> value = parse_decimal_float(*text);
    if (!value || !(*value > 0.0)) return kDefault;  // NaN fails the comparison too
    return *value;
}

std::optional<bool> blossom_intra_par_setting() {
    std::optional<std::string> text = env_text("TARVEX_BLOSSOM_INTRA_PAR");
    if (!text) return std::nullopt;
    if (*text == "0") return false;
    if (*text == "1") return true;
    return std::nullopt;
}

std::size_t blossom_intra_threads_setting() {
    std::optional<std::string> text = env_text("TARVEX_BLOSSOM_INTRA_THREADS");
    if (!text) return 0;
    std::optional<std::uint64_t> value = parse_unsigned_decimal(*text);
    if (!value) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*value, kMaxIntraThreads));
}

std::uint64_t cuda_device_id_setting() {
    std::optional<std::string> text = env_text("TARVEX_CUDA_DEVICE_ID");
    if (!text) return 0;
    return parse_unsigned_decimal(*text).value_or(0);
}

}  // namespace tarvex
