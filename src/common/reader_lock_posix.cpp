#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/reader_lock.h"

namespace zun {

struct ReaderLock::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) {
      close(fd);  // releases the lock with the open file
    }
  }
};

std::optional<ReaderLock> ReaderLock::take(const std::filesystem::path& perch,
                                           std::chrono::milliseconds wait) {
  auto state = std::make_unique<State>();
  const std::filesystem::path file = perch / ".reader";
  state->fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state->fd < 0 || fchmod(state->fd, 0600) != 0) {
    return std::nullopt;
  }
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  // flock belongs to the open file, so two of them in one process exclude each other too.
  while (flock(state->fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) ||
        std::chrono::steady_clock::now() + pause > give_up) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return ReaderLock(std::move(state));
}

ReaderLock::ReaderLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReaderLock::ReaderLock(ReaderLock&&) noexcept = default;
ReaderLock& ReaderLock::operator=(ReaderLock&&) noexcept = default;
ReaderLock::~ReaderLock() = default;

}  // namespace zun
