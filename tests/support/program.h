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

ProgramRun run_zun(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace zun::testing
