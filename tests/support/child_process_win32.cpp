#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace zun::testing {

// Windows never hands out an id this large; OpenProcess still takes it.
const std::uint32_t kUnusedPid = 4294967280U;

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

namespace {

// The sleeper stands beside the test program.
std::wstring sleeper_path() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + L"zun_test_sleeper.exe";
}

}  // namespace

struct SleepingChild::State {
  PROCESS_INFORMATION info{};
  bool open = false;

  void close() {
    if (open) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      open = false;
    }
  }
};

SleepingChild::SleepingChild() : state_(std::make_unique<State>()) {
  std::wstring command = L"\"" + sleeper_path() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &state_->info);
  EXPECT_NE(started, FALSE) << "cannot start the sleeper, error " << GetLastError();
  state_->open = started != FALSE;
}

SleepingChild::~SleepingChild() {
  if (state_->open) {
    TerminateProcess(state_->info.hProcess, 9);
    wait();
  }
}

std::uint32_t SleepingChild::pid() const {
  return static_cast<std::uint32_t>(state_->info.dwProcessId);
}

std::optional<int> SleepingChild::wait() {
  if (!state_->open) {
    return std::nullopt;
  }
  WaitForSingleObject(state_->info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(state_->info.hProcess, &code);
  state_->close();
  return static_cast<int>(code);
}

}  // namespace zun::testing
