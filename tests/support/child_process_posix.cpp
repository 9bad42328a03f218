#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"

extern char** environ;

namespace zun::testing {

// Above Linux's largest possible pid_max (2^22), yet a positive pid_t.
const std::uint32_t kUnusedPid = 2147483000U;

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(getpid());
}

struct SleepingChild::State {
  pid_t pid = -1;
  bool reaped = false;
};

SleepingChild::SleepingChild() : state_(std::make_unique<State>()) {
  const char* path = ZUN_SLEEPER_PATH;
  char* const argv[] = {const_cast<char*>(path), nullptr};
  const int error = posix_spawn(&state_->pid, path, nullptr, nullptr, argv, environ);
  EXPECT_EQ(error, 0) << "cannot start " << path;
  if (error != 0) {
    state_->reaped = true;
  }
}

SleepingChild::~SleepingChild() {
  if (!state_->reaped && state_->pid > 0) {
    kill(state_->pid, SIGKILL);
    wait();
  }
}

std::uint32_t SleepingChild::pid() const {
  return static_cast<std::uint32_t>(state_->pid);
}

std::optional<int> SleepingChild::wait() {
  int status = 0;
  while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return std::nullopt;
}

}  // namespace zun::testing
