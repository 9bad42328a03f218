#include "support/stranger.h"

namespace zun::testing {

// A test cannot make a process of another Windows account here.
bool become_another_account() {
  return false;
}

int run_in_place(char** /*program_and_args*/) {
  return 127;  // never reached: no process becomes another account here
}

}  // namespace zun::testing
