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

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
};

ChildProcess::ChildProcess(std::string_view helper, const std::vector<std::string>& args)
    : state_(std::make_unique<State>()) {
  const std::string path = std::string(ZUN_TEST_HELPER_DIR) + "/" + std::string(helper);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const int error = posix_spawn(&state_->pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(error, 0) << "cannot start " << path;
  if (error != 0) {
    state_->reaped = true;
  }
}

ChildProcess::~ChildProcess() {
  if (!state_->reaped && state_->pid > 0) {
    kill(state_->pid, SIGKILL);
    wait();
  }
}

std::uint32_t ChildProcess::pid() const {
  return static_cast<std::uint32_t>(state_->pid);
}

std::optional<int> ChildProcess::wait() {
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
