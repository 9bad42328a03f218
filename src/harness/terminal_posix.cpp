#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "harness/terminal.h"

namespace zun::harness {

bool stdout_is_terminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

}  // namespace zun::harness
