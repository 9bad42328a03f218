#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "cli/console.h"

namespace zun::cli {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

void prepare_console() {
  std::signal(SIGPIPE, SIG_IGN);
}

bool color_wanted() {
  const char* no_color = std::getenv("NO_COLOR");  // NOLINT(concurrency-mt-unsafe): one thread
  const char* term = std::getenv("TERM");          // NOLINT(concurrency-mt-unsafe)
  return isatty(STDOUT_FILENO) == 1 && no_color == nullptr &&
         (term == nullptr || std::string_view(term) != "dumb");
}

void on_stop_request(std::function<void()> stop) {
  // The signals are blocked in this thread and every thread started after it, and taken by one
  // waiting thread instead of interrupting whatever runs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, stop = std::move(stop)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) {
        stop();
      }
    }
  }).detach();
}

bool closed_pipe(int error_number) {
  return error_number == EPIPE;
}

}  // namespace zun::cli
