// How the stranger helper becomes another account.
#pragma once

namespace zun::testing {

// Becomes uid and gid 65534 with no supplementary groups; false where this process cannot.
bool become_another_account();

}  // namespace zun::testing
