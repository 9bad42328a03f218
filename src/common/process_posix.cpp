#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/process.h"

namespace zun {
namespace {

// The pid as kill() may take it: a single process, never 0 (our own process group) and never a
// value that turns negative (a whole group, or with -1 every process we may signal).
std::optional<pid_t> single_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) {
    return false;
  }
  return kill(*target, 0) == 0 || errno == EPERM;
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(getpid());
}

std::optional<std::uint32_t> current_parent_pid() {
  return static_cast<std::uint32_t>(getppid());
}

void terminate_process(std::uint32_t pid) {
  if (const auto target = single_process(pid)) {
    kill(*target, SIGKILL);
  }
}

}  // namespace zun
