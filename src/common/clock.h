// The system clock as whole seconds since 1970-01-01 00:00:00 UTC, the time unit of the spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zun {

// Seconds since the epoch, truncated. A time before the epoch is the fatal stop "System clock
// before UNIX epoch", with how far before as its cause.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

std::int64_t unix_seconds_now();

// The time in UTC as RFC 3339 text with whole seconds: "2026-12-16T06:00:11Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace zun
