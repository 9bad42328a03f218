#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>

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

void prepare_console() {
  SetConsoleOutputCP(CP_UTF8);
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
  if ((no_color.has_value() && !no_color.value().empty()) ||
      (term.has_value() && term.value() == "dumb")) {
    return false;
  }
  // Colours are escape sequences: they need the console's virtual terminal mode.
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace zun::cli
