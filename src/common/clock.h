// The system clock as whole seconds since 1970-01-01 00:00:00 UTC, the time unit of the spool.
#pragma once

#include <chrono>
#include <cstdint>

namespace zun {

// Seconds since the epoch, truncated. A time before the epoch is the fatal stop "System clock
// before UNIX epoch", with how far before as its cause.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

std::int64_t unix_seconds_now();

}  // namespace zun
