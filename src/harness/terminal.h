// Whether the process's standard output is an interactive terminal, for --color auto.
#pragma once

namespace zun::harness {

bool stdout_is_terminal();

}  // namespace zun::harness
