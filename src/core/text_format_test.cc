/*
 * Checks the formatters against literal expected texts: placeholder filling, shapes of signed and
 * unsigned counts, and FixedText's agreement with format_shape and its cut.
 */
#include "core/text_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvex {
namespace {

TEST(FormatMessage, SequentialAndIndexedPlaceholders) {
    struct Case {
        std::string got, want;
    };
    // The second case never uses argument 2 (the 4), and "{7} {x} {" keeps all three braces: 7 has
    // no argument, x is no digit, and the last brace ends the template.
    const Case cases[] = {
        {format_message("Syndrome length ({}) does not match n_checks ({})", 3, 2),
         "Syndrome length (3) does not match n_checks (2)"},
        {format_message("Expected {0} bytes for {1} shots, got {3}", 12, 3, 4, 10),
         "Expected 12 bytes for 3 shots, got 10"},
        {format_message("{2}-{0}-{}-{}", "a", "b", "c"), "c-a-a-b"},
        // Holes without an argument, and braces that are not holes, stay as written.
        {format_message("{} and {}", 1), "1 and {}"},
        {format_message("{7} {x} {", 1), "{7} {x} {"},
        {format_message("value {} is {}", 0.5, true), "value 0.5 is true"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatShape, UnsignedCountsPrintAsGiven) {
    // Values above the int64 range must print unsigned, not wrapped to negatives.
    const std::vector<std::uint64_t> dims{std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max(), 0};
    EXPECT_EQ(format_shape(std::span<const std::uint64_t>(dims)), "[9223372036854775808, 18446744073709551615, 0]");
    EXPECT_EQ(format_shape({4, 3}), "[4, 3]");
    EXPECT_EQ(format_shape(std::span<const std::uint64_t>()), "[]");
}

TEST(FixedText, NumbersAndShapesAsTheOtherFormattersWriteThem) {
    const std::vector<std::int64_t> dims{50000, 9};
    FixedText t;
    // Empty pieces must add nothing and must not trigger the cut.
    t << "rounds: shape " << std::string_view() << "";
    t.shape(dims) << ", n: " << std::numeric_limits<std::int64_t>::min() << ", m: " << (std::uint64_t{1} << 63);
    EXPECT_EQ(std::string(t.view()), "rounds: shape " + format_shape(std::span<const std::int64_t>(dims)) +
                                         ", n: -9223372036854775808, m: 9223372036854775808");
}

TEST(FixedText, ALongTextIsCutAndMarked) {
    // Cut inside a piece, and after the buffer filled exactly.
    for (const std::size_t first : {FixedText::kCapacity - 10, FixedText::kCapacity}) {
        FixedText t;
        t << std::string(first, 'a') << std::string(20, 'b');
        ASSERT_EQ(t.view().size(), FixedText::kCapacity);
        EXPECT_TRUE(t.view().ends_with("..."));
        t << "more" << 12;  // ignored once cut
        EXPECT_EQ(t.view().size(), FixedText::kCapacity);
        EXPECT_TRUE(t.view().ends_with("..."));
        // Either way the first 470 bytes are untouched.
        EXPECT_EQ(t.view().substr(0, FixedText::kCapacity - 10), std::string(FixedText::kCapacity - 10, 'a'));
    }
}

}  // namespace
}  // namespace tarvex
