#include "common/clock.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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
    fatal_stop("System clock before UNIX epoch", "SystemTimeError(" + render_duration(before) + ")",
               "the system clock is set before 1970");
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

std::string seconds_text(std::chrono::milliseconds duration) {
  const std::int64_t tenths = (duration.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text += "." + std::to_string(tenths % 10);
  }
  return text + (tenths == 10 ? " second" : " seconds");
}

std::string duration_text(std::chrono::milliseconds duration) {
  constexpr std::array<std::pair<std::int64_t, std::string_view>, 3> kUnits = {
      {{86'400'000, "day"}, {3'600'000, "hour"}, {60'000, "minute"}}};
  for (const auto& [size, name] : kUnits) {
    const std::int64_t count = duration.count() / size;
    if (duration.count() > 0 && duration.count() % size == 0) {
      return std::to_string(count) + " " + std::string(name) + (count == 1 ? "" : "s");
    }
  }
  return seconds_text(duration);
}

std::string age_text(std::int64_t seconds) {
  constexpr std::array<std::pair<std::int64_t, char>, 3> kUnits = {
      {{86400, 'd'}, {3600, 'h'}, {60, 'm'}}};
  seconds = std::max<std::int64_t>(seconds, 0);
  for (const auto& [size, unit] : kUnits) {
    if (seconds >= size) {
      return std::to_string(seconds / size) + unit + " ago";
    }
  }
  return std::to_string(seconds) + "s ago";
}

std::string local_time_text(std::int64_t unix_time) {
  // std::localtime shares one buffer: one caller at a time.
  static std::mutex buffer;
  const std::lock_guard lock(buffer);
  const auto time = static_cast<std::time_t>(unix_time);
  const std::tm* local = std::localtime(&time);
  if (local == nullptr) {
    return rfc3339_utc(std::chrono::system_clock::from_time_t(time));
  }
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", local);
  return std::string(text.data(), length);
}

namespace {

// Exactly `count` ASCII digits at `at`, as a number.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

struct DateAndTime {
  std::chrono::year_month_day date;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 for a leap second
};

// "YYYY-MM-DD", one of the `separators`, "HH:MM:SS" at the start of the text: a day the month
// has, and a time of day.
std::optional<DateAndTime> date_and_time(std::string_view text, std::string_view separators) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      separators.find(text[10]) == std::string_view::npos || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  return DateAndTime{date, *hour, *minute, *second};
}

}  // namespace

std::optional<std::int64_t> parse_local_time(std::string_view text) {
  const auto fields = date_and_time(text, " T");
  if (text.size() != 19 || !fields || fields->date.year() < std::chrono::year{1970} ||
      fields->second > 59) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = static_cast<int>(fields->date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(fields->date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(fields->date.day()));
  local.tm_hour = fields->hour;
  local.tm_min = fields->minute;
  local.tm_sec = fields->second;
  local.tm_isdst = -1;  // the zone's rules say whether summer time applies
  const std::time_t time = std::mktime(&local);
  if (time == static_cast<std::time_t>(-1)) {
    return std::nullopt;  // before 1970 here
  }
  return static_cast<std::int64_t>(time);
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then the offset.
  const auto fields = date_and_time(text, "Tt");
  if (!fields) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    std::int64_t scale = 100'000'000;
    std::size_t first = ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
    }
    if (at == first) {
      return std::nullopt;
    }
  }
  minutes offset{0};
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    // UTC
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const auto hours = digits(text, at + 1, 2);
    const auto mins = digits(text, at + 4, 2);
    if (!hours || !mins || *hours > 23 || *mins > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(*hours) + minutes(*mins);
    if (text[at] == '-') {
      offset = -offset;
    }
  } else {
    return std::nullopt;  // the offset is required
  }
  // A leap second (60) is read as the last second of its minute.
  const seconds clock_time = std::chrono::hours(fields->hour) + minutes(fields->minute) +
                             seconds(std::min(fields->second, 59));
  // Whole seconds hold every year of four digits; the clock's own unit does not (past 2262).
  const sys_seconds whole = sys_days{fields->date} + clock_time - offset;
  constexpr auto kEarliest = time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1);
  constexpr auto kLatest = time_point_cast<seconds>(system_clock::time_point::max()) - seconds(1);
  if (whole < kEarliest || whole > kLatest) {
    return std::nullopt;  // a time the system clock cannot hold
  }
  return time_point_cast<system_clock::duration>(whole) +
         duration_cast<system_clock::duration>(fraction);
}

bool back_off(std::chrono::milliseconds limit, std::chrono::milliseconds longest,
              const std::function<bool()>& again) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (again()) {
    if (std::chrono::steady_clock::now() + pause > give_up) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, longest);
  }
  return true;
}

}  // namespace zun
