// RFC 3339 date-time text of a UTC instant, with the offset written out as "+00:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvex {

/// "YYYY-MM-DDTHH:MM:SS", then ".fff", ".ffffff" or ".fffffffff" when the sub-second part is not
/// zero (3 digits when the nanoseconds are a multiple of 1000000, else 6 when they are a multiple
/// of 1000, else 9), then "+00:00". `unix_seconds` counts from 1970-01-01T00:00:00 UTC (negative
/// before it); `nanos` must be below 1000000000 (InternalError otherwise).
std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos);

/// The same text for a point of the system clock.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace tarvex
