#include "support/program.h"

namespace zun::testing {

std::filesystem::path source_folder() {
  return (test_program_folder() / ZUN_SOURCE_FROM_TESTS).lexically_normal();
}

}  // namespace zun::testing
