// The checks a case body uses. A failed check ends the case at once with a `CaseFailure`
// carrying the message and the source position of the check; the harness reports it.
//
//   ZUN_CHECK(cond)           "assertion failed: " + the condition's source text
//   ZUN_CHECK_EQ(left, right) both values shown
//   ZUN_REQUIRE_VALUE(result) the value of a result that must not hold an error
//   ZUN_FAIL(message)         a failure with the case's own message
#pragma once

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/text.h"

namespace zun::harness {

// Thrown by a failed check. It deliberately does not derive from std::exception, so that a case
// body catching std::exception cannot swallow a failed check by accident.
struct CaseFailure {
  std::string message;
  const char* file = "";
  unsigned line = 0;
};

[[noreturn]] void fail_at(std::string message, const char* file, unsigned line);

// A value as a failure message shows it: texts quoted with escapes, others as streamed.
template <typename T>
std::string show(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return debug_quote(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (requires(std::ostream & os) { os << value; }) {
    std::ostringstream text;
    text << value;
    return text.str();
  } else if constexpr (requires { to_debug_string(value); }) {
    return to_debug_string(value);
  } else {
    return "<value>";
  }
}

template <typename L, typename R>
void check_eq(const L& left, const R& right, const char* file, unsigned line) {
  if (!(left == right)) {
    fail_at("assertion `left == right` failed\n  left: " + show(left) + "\n right: " + show(right),
            file, line);
  }
}

template <typename Result>
auto require_value(Result&& result, const char* file, unsigned line) {
  if (!result.has_value()) {
    fail_at("expected a value, found an error: " + to_debug_string(result.error()), file, line);
  }
  return std::forward<Result>(result).value();
}

}  // namespace zun::harness

#define ZUN_CHECK(cond)          \
  ((cond) ? static_cast<void>(0) \
          : ::zun::harness::fail_at("assertion failed: " #cond, __FILE__, __LINE__))
#define ZUN_CHECK_EQ(left, right) ::zun::harness::check_eq((left), (right), __FILE__, __LINE__)
#define ZUN_REQUIRE_VALUE(result) ::zun::harness::require_value((result), __FILE__, __LINE__)
#define ZUN_FAIL(message) ::zun::harness::fail_at((message), __FILE__, __LINE__)
