#include <windows.h>

#include "harness/terminal.h"

namespace zun::harness {

bool stdout_is_terminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || GetConsoleMode(out, &mode) == 0) {
    return false;
  }
  // Colours are escape sequences: they need the console's virtual terminal mode.
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace zun::harness
