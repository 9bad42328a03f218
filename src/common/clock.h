// The system clock as whole seconds since 1970-01-01 00:00:00 UTC, the time unit of the spool,
// and the one back-off that zun's waits for a lock use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zun {

// Seconds since the epoch, truncated. A time before the epoch is the fatal stop "System clock
// before UNIX epoch", with how far before as its cause.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);

std::int64_t unix_seconds_now();

// The time in UTC as RFC 3339 text with whole seconds: "2026-12-16T06:00:11Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// A duration as people read it: "60 seconds", "1 second", "0.3 seconds" (tenths at most).
std::string seconds_text(std::chrono::milliseconds duration);

// A duration in the largest unit that holds it whole: "30 days", "12 hours", "5 minutes", else as
// `seconds_text` gives it.
std::string duration_text(std::chrono::milliseconds duration);

// How long ago, in the largest unit that fits, for a glance: "12s ago", "5m ago", "3h ago",
// "2d ago"; a time in the future is "0s ago".
std::string age_text(std::int64_t seconds);

// A time (seconds since 1970) as this machine's local date and time: "2026-12-16 07:00:11".
std::string local_time_text(std::int64_t unix_time);

// A local date and time as `local_time_text` writes it ("2026-12-17 09:30:00", or with "T" for
// the space), in seconds since 1970; nothing for other text.
std::optional<std::int64_t> parse_local_time(std::string_view text);

// An RFC 3339 date and time ("2026-12-16T06:00:11Z", with an optional fraction of a second and
// "Z" or a "+hh:mm" / "-hh:mm" offset; "t" and "z" in lower case too); nothing for other text.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Calls `again` until it returns false, pausing between calls: 1 ms first, then twice as long
// each time, at most `longest`. Returns true when `again` returned false, false when the next
// pause would end after `limit` (measured from the call).
bool back_off(std::chrono::milliseconds limit, std::chrono::milliseconds longest,
              const std::function<bool()>& again);

}  // namespace zun
