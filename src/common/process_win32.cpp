#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <cstdint>
#include <memory>

#include "common/process.h"

namespace zun {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using ProcessHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

ProcessHandle open_process(DWORD access, std::uint32_t pid) {
  return ProcessHandle(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  return open_process(PROCESS_QUERY_LIMITED_INFORMATION, pid) != nullptr;
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

std::optional<std::uint32_t> current_parent_pid() {
  const HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (raw == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  const ProcessHandle snapshot(raw);
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(raw, &entry); more != FALSE;
       more = Process32NextW(raw, &entry)) {
    if (entry.th32ProcessID == self) {
      return static_cast<std::uint32_t>(entry.th32ParentProcessID);
    }
  }
  return std::nullopt;
}

void terminate_process(std::uint32_t pid) {
  if (const ProcessHandle process = open_process(PROCESS_TERMINATE, pid)) {
    TerminateProcess(process.get(), 1);
  }
}

}  // namespace zun
