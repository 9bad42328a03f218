// The zun command line: list, send, ring, stop and doctor; the receiving side (listen, inbox,
// ack, whoami); agent sessions as owls (join, leave, the host's hooks and their settings). Each
// command is a thin layer over its library operation (commands.h), for people (short texts) and
// for scripts (`--json`: the outcome's JSON and a line feed, nothing else; a JSON line per
// message).
//
// Exit status: 0 when the command did what was asked; 1 when its outcome says it did not, when a
// fatal stop ended it, or when its output could not be written; 2 for a bad command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/io.h"

namespace zun::cli {

// Runs one command line (without the program name) against the given streams.
int run_zun(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err,
            bool color);

}  // namespace zun::cli
