#include "common/clock.h"

#include <array>
#include <cstdio>

#include "common/error.h"

namespace zun {

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time - std::chrono::system_clock::time_point{};
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    const double before = std::chrono::duration<double>(-since_epoch).count();
    std::array<char, 64> cause{};
    std::snprintf(cause.data(), cause.size(), "SystemTimeError(%.9gs)", before);
    fatal_stop("System clock before UNIX epoch", cause.data());
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t unix_seconds_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace zun
