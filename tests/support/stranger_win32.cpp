#include "support/stranger.h"

namespace zun::testing {

// A test cannot make a process of another Windows account here.
bool become_another_account() {
  return false;
}

}  // namespace zun::testing
