// What the zun program says of itself, all made from the command table (command_line.h): the
// help of zun and of each command, the man page zun(1), and the completion scripts of bash, zsh,
// fish and PowerShell. Plain ASCII, at most 80 columns, so that it reads well in any terminal
// and in a Windows console.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.h"

namespace zun::cli {

// `zun --help`: what zun is, its commands, global options, environment, exit status and
// examples.
std::string overview_help();

// What bare `zun` prints: the usage and the common commands, and where to read more.
std::string short_usage();

// `zun COMMAND --help`.
std::string command_help(const CommandEntry& command);

// The man page zun(1), in roff.
std::string man_page(std::string_view version);

// The completion script of a shell ("bash", "zsh", "fish", "powershell"); nothing for another.
std::optional<std::string> completion_script(std::string_view shell);

}  // namespace zun::cli
