/*
 * Validates, repairs, decodes and trims UTF-8 on top of utf8_step, which measures one character at
 * the front of a text and says whether it is well-formed. is_valid_utf8 and replace_invalid_utf8
 * walk a text step by step; the trim decodes only steps found valid, because decode assumes
 * well-formed input.
 */
#include "core/utf8.h"

#include "core/errors.h"

namespace tarvex {
namespace {

/// The code point of a well-formed sequence of `length` bytes.
char32_t decode(std::string_view text, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    switch (length) {
        case 1:
            return p[0];
        case 2:
            // The lead's marker bits are masked off and each continuation adds six bits: C3 A9
            // gives 0x03 << 6 | 0x29 = 0xE9.
            return (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
        case 3:
            return (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
        default:
            return (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 | (char32_t{p[2]} & 0x3F) << 6 |
                   (p[3] & 0x3F);
    }
}

}  // namespace

Utf8Step utf8_step(std::string_view text) {
    if (text.empty()) throw InternalError("utf8_step of empty text");
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b = p[0];
    if (b < 0x80) return {1, true};
    std::size_t tail;
    // Only the second byte's range depends on the lead; later continuation bytes always span 80 to
    // BF.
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
        return {1, false};  // a continuation byte first, an overlong two-byte lead, or above F4
    }
    // An invalid step's length covers the bytes that checked good before the bad one, at least
    // one: E0 80 gives 1, and E2 82 at the end of the text gives 2.
    if (text.size() < 2 || p[1] < lo || p[1] > hi) return {1, false};
    for (std::size_t k = 2; k <= tail; ++k) {
        if (text.size() <= k || p[k] < 0x80 || p[k] > 0xBF) return {k, false};
    }
    return {tail + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = utf8_step(text);
        if (!step.valid) return false;
        text.remove_prefix(step.length);
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run = 0, i = 0;
    while (i < bytes.size()) {
        // ASCII needs no step.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step(bytes.substr(i));
        if (!step.valid) {
            // Valid bytes are not copied one at a time; run marks the start of the uncopied
            // stretch, flushed when a bad step is replaced by U+FFFD. "a", E2 82, "b" gives "a",
            // U+FFFD, "b".
            out.append(bytes.substr(run, i - run));
            out += "\xEF\xBF\xBD";
            run = i + step.length;
        }
        i += step.length;
    }
    out.append(bytes.substr(run));
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    // Leading: step forward over white characters.
    while (!text.empty()) {
        const Utf8Step step = utf8_step(text);
        if (!step.valid || !is_unicode_white_space(decode(text, step.length))) break;
        text.remove_prefix(step.length);
    }
    // Trailing: find the start of the last character (skip continuation bytes).
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Backs up over at most three continuation bytes to a candidate lead; for "x" E3 80 80 it
        // stops at E3, which decodes to U+3000 and is removed.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4)
            --start;
        const std::string_view last = text.substr(start);
        const Utf8Step step = utf8_step(last);
        // Trimming stops at a last character that is invalid or does not run exactly to the end,
        // so ill-formed bytes are never trimmed.
        if (!step.valid || step.length != last.size() || !is_unicode_white_space(decode(last, step.length))) break;
        text.remove_suffix(last.size());
    }
    return text;
}

}  // namespace tarvex
