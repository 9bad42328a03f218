// The harness's command line and environment, parsed into one plain record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/harness.h"

namespace zun::harness {

enum class Format { Pretty, Terse, Json, Junit };
enum class Color { Auto, Always, Never };
enum class IgnoredMode { Skip, Only, Include };

struct Options {
  std::vector<std::string> filters;  // a case runs when its name contains any of them
  bool exact = false;                // filters and skips must equal the name instead
  std::vector<std::string> skip;
  bool list = false;
  unsigned test_threads = 1;
  bool nocapture = false;
  bool show_output = false;
  Format format = Format::Pretty;
  Color color = Color::Auto;
  IgnoredMode ignored = IgnoredMode::Skip;
};

struct HelpRequested {
  std::string usage;
};

struct UsageError {
  std::string message;  // without the "error: " prefix
};

using ParsedCommandLine = std::variant<Options, HelpRequested, UsageError>;

// `default_threads` applies when neither the command line nor the environment sets a count.
ParsedCommandLine parse_command_line(std::string_view program_name,
                                     const std::vector<std::string>& args, const HarnessEnv& env,
                                     unsigned default_threads);

}  // namespace zun::harness
