#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "common/text.h"
#include "support/child_process.h"
#include "support/program.h"
#include "support/start_win32.h"

namespace zun::testing {

// Windows never hands out an id this large; OpenProcess still takes it.
const std::uint32_t kUnusedPid = 4294967280U;

const int kChaosMessagesPerSender = 120;

const int kLoadMessagesPerSender = 60;

const int kConversationTurns = 3;

const int kFloodConnections = 300;

const bool kFullSpeed = false;

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

namespace {

// The helpers stand beside the test program, zun in the build's "src" folder.
std::wstring helper_path(std::string_view helper) {
  if (helper == "zun") {
    return utf8_to_wide(zun_program());
  }
  return (test_program_folder() / (utf8_to_wide(helper) + L".exe")).wstring();
}

// A file that a child inherits as one of its standard streams, written (created or truncated)
// or read; nothing for an empty path.
HANDLE inheritable_file(const std::filesystem::path& path, bool read = false) {
  if (path.empty()) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE file = CreateFileW(
      path.c_str(), read ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      &inherit, read ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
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
  std::optional<int> exit_code;

  void close() {
    if (open) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      open = false;
    }
  }
};

ChildProcess::ChildProcess(std::string_view helper, const std::vector<std::string>& args,
                           const ChildOutput& output)
    : state_(std::make_unique<State>()) {
  std::wstring command = command_line(helper, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const HANDLE out = inheritable_file(output.out);
  const HANDLE err = inheritable_file(output.err);
  const HANDLE in = inheritable_file(output.in, true);
  const bool redirected = out != nullptr || err != nullptr || in != nullptr;
  if (redirected) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in != nullptr ? in : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out != nullptr ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err != nullptr ? err : GetStdHandle(STD_ERROR_HANDLE);
  }
  const BOOL started = start_process(command, redirected ? TRUE : FALSE, startup, state_->info);
  for (const HANDLE file : {out, err, in}) {
    if (file != nullptr) {
      CloseHandle(file);
    }
  }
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

bool ChildProcess::request_stop() {
  // A console control event reaches a whole console, not one child: zun watches a stop event.
  return state_->open && request_process_stop(pid());
}

void ChildProcess::kill() {
  if (state_->open) {
    TerminateProcess(state_->info.hProcess, 9);
  }
}

bool ChildProcess::finished() {
  if (!state_->open) {
    return true;
  }
  if (WaitForSingleObject(state_->info.hProcess, 0) != WAIT_OBJECT_0) {
    return false;
  }
  wait();
  return true;
}

std::optional<int> ChildProcess::wait() {
  if (!state_->open) {
    return state_->exit_code;
  }
  WaitForSingleObject(state_->info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(state_->info.hProcess, &code);
  state_->close();
  state_->exit_code = static_cast<int>(code);
  return state_->exit_code;
}

}  // namespace zun::testing
