// UTF-8 text: validation, lossy decoding of outside bytes, and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex {

/// The sequence at the start of non-empty `text`: its length in bytes and whether it is one
/// well-formed UTF-8 character (shortest form, no surrogate, nothing above U+10FFFF). An
/// ill-formed start is reported with the length of its maximal subpart: the longest prefix
/// that could still begin a well-formed sequence, at least one byte.
struct Utf8Step {
    std::size_t length;
    bool valid;
};
Utf8Step utf8_step(std::string_view text);

/// Strict UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

/// `bytes` decoded as UTF-8 with every maximal subpart of an ill-formed sequence replaced by
/// U+FFFD; well-formed text comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

/// The White_Space property of Unicode: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_white_space(char32_t cp);

/// Valid UTF-8 `text` without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tarvex
