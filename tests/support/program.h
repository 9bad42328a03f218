// The built `zun` program, run by a test to its end with bytes on its standard input, its
// standard output and error captured. It inherits the test's environment (and so its ZUN_HOME).
#pragma once

#include <string>
#include <vector>

namespace zun::testing {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

enum class Stdout {
  Captured,
  ClosedPipe,  // a pipe whose reader has already gone
};

ProgramRun run_zun(const std::vector<std::string>& args, const std::string& input = "",
                   Stdout stdout_mode = Stdout::Captured);

}  // namespace zun::testing
