#include <grp.h>
#include <unistd.h>

#include "support/stranger.h"

namespace zun::testing {

bool become_another_account() {
  constexpr uid_t kNobody = 65534;
  return geteuid() == 0 && setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 &&
         setuid(kNobody) == 0;
}

int run_in_place(char** program_and_args) {
  execv(program_and_args[0], program_and_args);
  return 127;
}

}  // namespace zun::testing
