// A child process that the test starts itself: the sleeper helper program, which sleeps until it
// is ended (and ends by itself after a minute, should a test leave it behind).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace zun::testing {

class SleepingChild {
 public:
  SleepingChild();  // starts the sleeper; fails the test when it cannot
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  ~SleepingChild();  // ends the child if it still runs, reaps it and closes its handles

  std::uint32_t pid() const;

  // Waits for the child to end, reaps it and closes every handle to it. Returns its exit code,
  // or nothing when a signal ended it (POSIX).
  std::optional<int> wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A pid that no process can have on this platform, yet one that the platform would accept.
extern const std::uint32_t kUnusedPid;

// This process's own id.
std::uint32_t own_pid();

}  // namespace zun::testing
