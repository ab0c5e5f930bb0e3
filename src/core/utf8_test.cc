/*
 * Checks that replace_invalid_utf8 puts exactly one U+FFFD in place of each maximal subpart and
 * returns well-formed input unchanged, and that trim_unicode_white_space strips only White_Space
 * characters, and only at the two ends.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

// U+FFFD in UTF-8, the replacement character the decoder emits.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ReplaceInvalidUtf8, OneReplacementPerMaximalSubpart) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + kReplacement + "b"},
        {"\xFF\xFE", kReplacement + kReplacement},
        // A truncated four-byte sequence is one subpart; the byte after it starts anew.
        {"\xF0\x9F\x98"
         "a",
         kReplacement + "a"},
        {"\xF0\x9F\x98", kReplacement},
        // Overlong, surrogate and too-large leads stop at the first byte.
        {"\xC0\xAF", kReplacement + kReplacement},
        {"\xE0\x80\x80", kReplacement + kReplacement + kReplacement},
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"\xE2\x82"
         "\xE2\x82\xAC",
         kReplacement + "\xE2\x82\xAC"},
        {"\x80\x80", kReplacement + kReplacement},
        {"\xE2\x82", kReplacement},
        {"\xE2\x82x", kReplacement + "x"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // Each case checks three things: the exact output, that the output is always valid UTF-8, and
    // that the input counts as valid exactly when replacement leaves it unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(replace_invalid_utf8(c.in), c.want);
        EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.in)));
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
    }
}

TEST(Utf8Trim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_unicode_white_space(" \t\r\n"), "");
    // Multi-byte white space is removed at both ends, but the space between the two letters stays.
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0\xE3\x80\x80 x y\xE2\x80\xA8\n"), "x y");
    EXPECT_EQ(trim_unicode_white_space("\xC2\x85"
                                       "BPOSD\xE2\x80\x8A"),
              "BPOSD");
    // A zero-width space is not white space.
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
    // A two-byte character that is not white space is kept whole.
    EXPECT_EQ(trim_unicode_white_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace tarvex
