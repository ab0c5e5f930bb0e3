#include "core/json_packed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvex {
namespace {

// The view reads back what the makers packed: numbers a byte each while every one is at most 255
// and four bytes each otherwise, rows through their ends (an empty one among them).
TEST(JsonPacked, ViewsReadBackWhatWasPacked) {
    const std::vector<std::uint32_t> ends{2, 2, 5}, values{0, 1, 4294967295, 3, 2};
    const Json rows_value = JsonPacked::rows(ends, values);
    const JsonPacked rows = *JsonPacked::of(rows_value);
    ASSERT_TRUE(rows.has_rows());
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.row_numbers(), 5u);
    EXPECT_EQ(rows.row(1).size(), 0u);
    EXPECT_EQ(rows.row(2).number(0), 4294967295u);
    EXPECT_EQ(rows.row(2).number(2), 2u);
    const std::vector<std::uint32_t> small{3, 0, 255}, large{300};
    EXPECT_EQ(JsonPacked::of(JsonPacked::numbers(small))->as_bytes()->size(), 3u);
    const Json words = JsonPacked::numbers(large);
    EXPECT_EQ(JsonPacked::of(words)->number(0), 300u);
    EXPECT_FALSE(JsonPacked::of(words)->as_bytes());
    // Other values, binary ones of another kind included, are no packed arrays.
    EXPECT_FALSE(JsonPacked::of(json_number_text_value("1e400")));
    EXPECT_FALSE(JsonPacked::of(Json::binary({1, 2})));
    EXPECT_FALSE(JsonPacked::of(Json::array({1, 2})));
}

}  // namespace
}  // namespace tarvex
