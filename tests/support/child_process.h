// A child process that the test starts itself: one of the helper programs that the test build
// puts beside the tests, such as "zun_test_sleeper" (sleeps until it is ended, at most a minute)
// or "zun_test_spool_writer".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::testing {

class ChildProcess {
 public:
  // Starts the helper with the arguments; fails the test when it cannot.
  explicit ChildProcess(std::string_view helper, const std::vector<std::string>& args = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // ends the child if it still runs, reaps it and closes its handles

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
