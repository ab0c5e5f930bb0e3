/*
 * Turns seconds and nanoseconds since the Unix epoch into RFC 3339 UTC text. The seconds split
 * into whole days and a second of the day. civil_from_days turns the days into a Gregorian date,
 * and the clock fields and a trimmed fraction are printed after it. The time_point overload first
 * splits its nanoseconds into the same two parts.
 */
#include "core/rfc3339.h"

#include <cstdio>

#include "core/errors.h"

namespace tarvex {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

/// The proleptic Gregorian date of a count of days since 1970-01-01 (days of 400-year eras).
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    // Subtracting 146096 first makes the division round down for negative counts, so era is the
    // floor of days over 146097, the days of 400 Gregorian years.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;                                    // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March first
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // For days 0: days becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month
    // 1 and year 369 + 1600 + 1 = 1970, since January and February count in the March-based year
    // before.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos) {
    if (nanos >= 1000000000u) throw InternalError("sub-second part of a time stamp must be below 1e9 ns");
    constexpr std::int64_t kDay = 86400;
    std::int64_t days = unix_seconds / kDay;
    std::int64_t rest = unix_seconds % kDay;
    // Division truncates toward zero, so -1 gives days 0 and rest -1; the borrow turns that into
    // day -1 and second 86399, printed as 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(date.year),
                          date.month, date.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                          static_cast<int>(rest % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        // The shortest exact width: 500000000 prints .500, while 123456000 fails the first test
        // and prints .123456.
        if (nanos % 1000000u == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000u);
        } else if (nanos % 1000u == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000u);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t sub = ns % 1000000000;
    // The same borrow: -1500000000 ns gives secs -1 and sub -500000000, then secs -2 and sub
    // 500000000.
    if (sub < 0) {
        sub += 1000000000;
        --secs;
    }
    return format_rfc3339_utc(secs, static_cast<std::uint32_t>(sub));
}

}  // namespace tarvex
