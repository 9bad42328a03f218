// The zun program's side of the console: its arguments as UTF-8, its standard streams set up for
// UTF-8 text, and whether its output may be coloured.
//
// On Windows the arguments come from the UTF-16 command line, output to a console is shown as
// Unicode, and standard input is read as bytes. On POSIX a closed pipe makes a write fail with
// EPIPE instead of ending the process with SIGPIPE.
#pragma once

#include <string>
#include <vector>

namespace zun::cli {

// Every argument after the program name, as UTF-8.
std::vector<std::string> utf8_arguments(int argc, char** argv);

void prepare_console();

// Standard output is a terminal, NO_COLOR is not set (or empty) and TERM is not "dumb".
bool color_wanted();

// Whether a write that failed with this errno met a pipe whose reader has gone.
bool closed_pipe(int error_number);

}  // namespace zun::cli
