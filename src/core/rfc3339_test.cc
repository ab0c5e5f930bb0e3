/*
 * Checks the text against fixed instants: century leap rules, each fraction width, times before
 * the epoch and the last second of year 9999. It also checks the nanosecond bound and the
 * clock-point overload.
 */
#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/errors.h"

namespace tarvex {
namespace {

TEST(Rfc3339, DatesFractionsAndOffset) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* want;
    };
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {951782400, 0, "2000-02-29T00:00:00+00:00"},   // leap day of a year divisible by 400
        {4107542399, 0, "2100-02-28T23:59:59+00:00"},  // 2100 is not a leap year
        {4107542400, 0, "2100-03-01T00:00:00+00:00"},
        {1700000000, 500000000, "2023-11-14T22:13:20.500+00:00"},
        {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
        {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
        {1700000000, 1000, "2023-11-14T22:13:20.000001+00:00"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {253402300799, 999999999, "9999-12-31T23:59:59.999999999+00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_rfc3339_utc(c.seconds, c.nanos), c.want) << c.seconds;
    EXPECT_THROW(format_rfc3339_utc(0, 1000000000u), InternalError);
}

TEST(Rfc3339, ClockPointsBeforeTheEpochBorrowASecond) {
    using namespace std::chrono;
    const system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(-1500000000))};
    // -1.5 s splits into seconds -2 and 500000000 ns, so the text lands a second and a half before
    // midnight.
    EXPECT_EQ(format_rfc3339_utc(t), "1969-12-31T23:59:58.500+00:00");
    // The current time can't be pinned, so only its shape is checked: no fraction or one of 3, 6
    // or 9 digits.
    EXPECT_TRUE(std::regex_match(format_rfc3339_utc(system_clock::now()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

}  // namespace
}  // namespace tarvex
