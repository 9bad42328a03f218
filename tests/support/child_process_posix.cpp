#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/program.h"

extern char** environ;

namespace zun::testing {

// Above Linux's largest possible pid_max (2^22), yet a positive pid_t.
const std::uint32_t kUnusedPid = 2147483000U;

#ifdef ZUN_TEST_SANITIZED
const int kChaosMessagesPerSender = 250;  // a sanitized build runs several times slower
const int kConversationTurns = 3;
const int kFloodConnections = 300;
const bool kFullSpeed = false;
#else
const bool kFullSpeed = true;
const int kChaosMessagesPerSender = 1000;
const int kConversationTurns = 10;
const int kFloodConnections = 3000;
#endif

const int kLoadMessagesPerSender = 500;

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(getpid());
}

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<int> exit_code;

  void reaped_with(int status) {
    reaped = true;
    if (WIFEXITED(status)) {
      exit_code = WEXITSTATUS(status);
    }
  }
};

ChildProcess::ChildProcess(std::string_view helper, const std::vector<std::string>& args,
                           const ChildOutput& output)
    : state_(std::make_unique<State>()) {
  std::string path = (test_program_folder() / helper).string();
  if (helper == "zun") {
    path = zun_program();
  } else if (helper.starts_with("/")) {
    path = std::string(helper);  // a program of the system's, such as /bin/sh
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!output.out.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.out.c_str(), flags, 0644);
  }
  if (!output.err.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.err.c_str(), flags, 0644);
  }
  if (!output.in.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, output.in.c_str(), O_RDONLY, 0);
  }
  const int error =
      posix_spawn(&state_->pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "cannot start " << path;
  if (error != 0) {
    state_->reaped = true;
  }
}

ChildProcess::~ChildProcess() {
  if (!state_->reaped && state_->pid > 0) {
    ::kill(state_->pid, SIGKILL);
    wait();
  }
}

std::uint32_t ChildProcess::pid() const {
  return static_cast<std::uint32_t>(state_->pid);
}

bool ChildProcess::request_stop() {
  return !state_->reaped && ::kill(state_->pid, SIGTERM) == 0;
}

void ChildProcess::kill() {
  if (!state_->reaped) {
    ::kill(state_->pid, SIGKILL);
  }
}

bool ChildProcess::finished() {
  if (state_->reaped) {
    return true;
  }
  int status = 0;
  if (waitpid(state_->pid, &status, WNOHANG) == state_->pid) {
    state_->reaped_with(status);
  }
  return state_->reaped;
}

std::optional<int> ChildProcess::wait() {
  if (!state_->reaped) {
    int status = 0;
    while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_->reaped_with(status);
  }
  return state_->exit_code;
}

}  // namespace zun::testing
