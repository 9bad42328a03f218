#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cli/console.h"
#include "common/environment.h"
#include "common/text.h"

namespace zun::cli {

std::vector<std::string> utf8_arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) {
    args.push_back(wide_to_utf8(wide.get()[i]));
  }
  return args;
}

namespace {

UINT g_output_code_page = 0;
UINT g_input_code_page = 0;

// The console belongs to the user's shell as well: its code pages go back as they were.
void restore_code_pages() {
  if (g_output_code_page != 0) {
    SetConsoleOutputCP(g_output_code_page);
  }
  if (g_input_code_page != 0) {
    SetConsoleCP(g_input_code_page);
  }
}

}  // namespace

void prepare_console() {
  g_output_code_page = GetConsoleOutputCP();
  g_input_code_page = GetConsoleCP();
  std::atexit(restore_code_pages);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);  // text typed at the console arrives as UTF-8
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool color_wanted() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || GetConsoleMode(out, &mode) == 0) {
    return false;
  }
  const auto no_color = env_var("NO_COLOR");
  const auto term = env_var("TERM");
  // NO_COLOR turns colour off when it is set and not empty.
  if ((no_color.has_value() && !no_color.value().empty()) ||
      (!no_color.has_value() && no_color.error().kind == EnvError::Kind::NotUnicode) ||
      (term.has_value() && term.value() == "dumb")) {
    return false;
  }
  // Colours are escape sequences: they need the console's virtual terminal mode.
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool closed_pipe(int error_number) {
  // The C runtime reports a pipe whose reader has gone as EINVAL; the system error says more.
  const DWORD last = GetLastError();
  return error_number == EPIPE || last == ERROR_NO_DATA || last == ERROR_BROKEN_PIPE;
}

}  // namespace zun::cli
