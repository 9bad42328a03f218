#include <windows.h>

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

void terminate_process(std::uint32_t pid) {
  if (const ProcessHandle process = open_process(PROCESS_TERMINATE, pid)) {
    TerminateProcess(process.get(), 1);
  }
}

}  // namespace zun
