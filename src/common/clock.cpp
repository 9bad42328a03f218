#include "common/clock.h"

#include <cstdio>
#include <string>

#include "common/error.h"

namespace zun {

namespace {

// A duration as "2s", "1.5s", "250ms", "3µs" or "40ns": the largest unit that is at least one,
// with the fraction's trailing zeros dropped.
std::string render_duration(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t nanoseconds;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}, {1, "ns"}};
  const std::int64_t total = duration.count();
  for (const Unit& unit : kUnits) {
    if (total < unit.nanoseconds && unit.nanoseconds != 1) {
      continue;
    }
    std::string text = std::to_string(total / unit.nanoseconds);
    std::string fraction;
    for (std::int64_t rest = total % unit.nanoseconds, scale = unit.nanoseconds / 10; scale > 0;
         rest %= scale, scale /= 10) {
      fraction.push_back(static_cast<char>('0' + rest / scale));
    }
    while (!fraction.empty() && fraction.back() == '0') {
      fraction.pop_back();
    }
    if (!fraction.empty()) {
      text += "." + fraction;
    }
    return text + unit.suffix;
  }
  return "0ns";
}

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time - std::chrono::system_clock::time_point{};
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch);
    fatal_stop("System clock before UNIX epoch",
               "SystemTimeError(" + render_duration(before) + ")");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t unix_seconds_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{seconds - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace zun
