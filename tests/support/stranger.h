// How the stranger helper becomes another account.
#pragma once

namespace zun::testing {

// Becomes uid and gid 65534 with no supplementary groups; false where this process cannot.
bool become_another_account();

// Replaces this process with the program (`program_and_args`, ending with a null); returns 127
// when it cannot.
int run_in_place(char** program_and_args);

}  // namespace zun::testing
