// Starting a Windows process from a test, as CreateProcessW does, but tried again when Wine
// reports an internal error (1359): under load it sometimes fails to start a process it starts
// at the next try.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace zun::testing {

inline BOOL start_process(std::wstring& command, BOOL inherit, STARTUPINFOW& startup,
                          PROCESS_INFORMATION& info) {
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, 0,
                                        nullptr, nullptr, &startup, &info);
    if (started != FALSE || GetLastError() != ERROR_INTERNAL_ERROR || attempt == kTries) {
      return started;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50) * attempt);
  }
}

}  // namespace zun::testing
