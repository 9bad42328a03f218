#include "cli/zun.h"

#include "cli/command_line.h"
#include "cli/help.h"
#include "cli/io.h"
#include "common/error.h"
#include "common/owlery.h"

namespace zun::cli {

int run_zun(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err,
            bool terminal_color) {
  Streams io{in, out, err};
  const Result<ParsedLine> parsed = parse_command_line(args);
  if (!parsed.has_value()) {
    // The agent host reads a hook's status 2 as a block or a wake: a hook never fails with it.
    if (!args.empty() && args.front() == "hook") {
      write_all(err, err, "zun: " + parsed.error().message + "\n");
      return kExitOk;
    }
    return io.usage(parsed.error().message);
  }
  const ParsedLine& line = parsed.value();
  if (line.version) {
    return write_all(out, err, std::string("zun ") + ZUN_VERSION + "\n") ? kExitOk : kExitFailed;
  }
  if (line.help) {
    const std::string text = line.command == nullptr || line.command->hidden
                                 ? overview_help()
                                 : command_help(*line.command);
    return write_all(out, err, text) ? kExitOk : kExitFailed;
  }
  if (line.command == nullptr) {
    write_all(err, err, short_usage());
    return kExitUsage;
  }
  io.quiet = line.flag("--quiet");
  const bool color = line.color == Color::Always || (line.color == Color::Auto && terminal_color);
  // A home that zun makes has every folder of its layout, whichever command made it. Where no
  // home can be named, the command itself says so (a hook in its own way).
  const auto home_missing = [] {
    try {
      return home_yet_to_be_made();
    } catch (const FatalStop&) {
      return false;
    }
  };
  const bool home_was_missing = line.command->uses_home && home_missing();
  try {
    const int status = line.command->run(line, color, io);
    if (home_was_missing && !home_missing()) {
      create_home_layout();
    }
    return status;
  } catch (const FatalStop& stop_error) {
    return io.fail(in_words(stop_error));
  }
}

}  // namespace zun::cli
