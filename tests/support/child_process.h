// A child process that the test starts itself: one of the helper programs that the test build
// puts beside the tests, such as "zun_test_sleeper" (sleeps until it is ended, at most a minute)
// or "zun_test_spool_writer"), "zun", the built command line, or on POSIX a program of the
// system's named by its absolute path, such as "/bin/sh".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::testing {

// Files that take the child's standard output and error (created or truncated), and a file that
// its standard input reads; an empty path leaves that stream as the test's own.
struct ChildOutput {
  std::filesystem::path out;
  std::filesystem::path err;
  std::filesystem::path in;
};

class ChildProcess {
 public:
  // Starts the helper with the arguments; fails the test when it cannot.
  explicit ChildProcess(std::string_view helper, const std::vector<std::string>& args = {},
                        const ChildOutput& output = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // ends the child if it still runs, reaps it and closes its handles

  std::uint32_t pid() const;

  // Asks the child to end as a user would: SIGTERM on POSIX; on Windows the stop event that zun
  // watches (false for a child that watches none).
  bool request_stop();

  // Ends the child at once (SIGKILL on POSIX) without reaping it: until `wait`, a POSIX child
  // stays a zombie, and a Windows one stays openable through this object's handle.
  void kill();

  // Whether the child has ended (then it is reaped, as by `wait`); never blocks.
  bool finished();

  // Waits for the child to end, reaps it and closes every handle to it. Returns its exit code,
  // or nothing when a signal ended it (POSIX).
  std::optional<int> wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A pid that no process can have on this platform, yet one that the platform would accept.
extern const std::uint32_t kUnusedPid;

// How many messages each sender sends in the load tests: fewer where starting and running
// processes is slow (Windows programs under Wine).
extern const int kLoadMessagesPerSender;

// How many messages each sender sends while the chaos tests end and restart its listener.
extern const int kChaosMessagesPerSender;

// How many turns two agent sessions take in the conversation tests: fewer where processes are slow
// (sanitized builds, Windows programs under Wine).
extern const int kConversationTurns;

// Whether tests run at full speed: natively, without a sanitizer (not under Wine either).
extern const bool kFullSpeed;

// How many refused connections the flood tests make.
extern const int kFloodConnections;

// This process's own id.
std::uint32_t own_pid();

}  // namespace zun::testing
