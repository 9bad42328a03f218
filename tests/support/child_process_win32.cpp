#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "support/child_process.h"

namespace zun::testing {

// Windows never hands out an id this large; OpenProcess still takes it.
const std::uint32_t kUnusedPid = 4294967280U;

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

namespace {

// The helpers stand beside the test program.
std::wstring helper_path(std::string_view helper) {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + utf8_to_wide(helper) + L".exe";
}

// Arguments in double quotes; test arguments hold no quotes and end in no backslash.
std::wstring command_line(std::string_view helper, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + helper_path(helper) + L"\"";
  for (const std::string& arg : args) {
    line += L" \"" + utf8_to_wide(arg) + L"\"";
  }
  return line;
}

}  // namespace

struct ChildProcess::State {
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

ChildProcess::ChildProcess(std::string_view helper, const std::vector<std::string>& args)
    : state_(std::make_unique<State>()) {
  std::wstring command = command_line(helper, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &state_->info);
  EXPECT_NE(started, FALSE) << "cannot start " << helper << ", error " << GetLastError();
  state_->open = started != FALSE;
}

ChildProcess::~ChildProcess() {
  if (state_->open) {
    TerminateProcess(state_->info.hProcess, 9);
    wait();
  }
}

std::uint32_t ChildProcess::pid() const {
  return static_cast<std::uint32_t>(state_->info.dwProcessId);
}

std::optional<int> ChildProcess::wait() {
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
