/*
 * Turns the arguments and environment into `Options`, a help text or a usage error. CLI11 fills
 * local texts and flags first; the thread count, format and colour are then checked by hand, so
 * that their error messages have this harness's wording. The command line wins over the
 * environment for the thread count, while either one can turn capture off. The first invalid
 * setting ends the parse.
 */
#include "harness/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>

namespace zun::harness {
namespace {

// The whole text must be a number that fits: "8" gives 8, while "", "0", "-1", "+4", "8x" and an
// overflowing number all give nullopt.
std::optional<unsigned> parse_positive(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end || value == 0) {
    return std::nullopt;
  }
  return value;
}

template <typename T>
struct Named {
  std::string_view name;
  T value;
};

constexpr std::array<Named<Format>, 4> kFormats = {{{"pretty", Format::Pretty},
                                                    {"terse", Format::Terse},
                                                    {"json", Format::Json},
                                                    {"junit", Format::Junit}}};

constexpr std::array<Named<Color>, 3> kColors = {
    {{"auto", Color::Auto}, {"always", Color::Always}, {"never", Color::Never}}};

// The comparison is exact and case-sensitive, so "JSON" is not found.
template <typename T, std::size_t N>
std::optional<T> find_named(const std::array<Named<T>, N>& table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) {
      return entry.value;
    }
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parse_command_line(std::string_view program_name,
                                     const std::vector<std::string>& args, const HarnessEnv& env,
                                     unsigned default_threads) {
  Options options;
  std::optional<std::string> threads_text;
  // These defaults go through the same lookup as typed values, so both must stay names in the
  // tables above.
  std::string format_text = "pretty";
  std::string color_text = "auto";
  bool ignored_only = false;
  bool include_ignored = false;

  CLI::App app("Runs the named cases of this program and reports each one.",
               std::string(program_name));
  app.add_option("FILTER", options.filters,
                 "Run only the cases whose names contain one of these strings");
  app.add_flag("--exact", options.exact, "Filters and skips match whole names only");
  // Each `--skip` takes one value. Without this limit, a list option would also swallow what
  // follows: in `--skip slow parse`, "parse" must remain a filter.
  app.add_option("--skip", options.skip, "Skip the cases whose names contain this string")
      ->allow_extra_args(false)
      ->type_name("S");
  app.add_flag("--list", options.list, "List the cases instead of running them");
  app.add_option("--test-threads", threads_text, "Number of cases run at the same time")
      ->type_name("N");
  app.add_flag("--nocapture", options.nocapture,
               "Let the cases write straight to standard output and error");
  app.add_flag("--show-output", options.show_output, "Show the output of passing cases too");
  app.add_option("--format", format_text, "Report format: pretty, terse, json or junit")
      ->type_name("FORMAT");
  app.add_option("--color", color_text, "Colour the report: auto, always or never")
      ->type_name("WHEN");
  auto* only = app.add_flag("--ignored", ignored_only, "Run only the ignored cases");
  app.add_flag("--include-ignored", include_ignored, "Run the ignored cases too")->excludes(only);
  app.footer(
      "Environment:\n"
      "  ZUN_TEST_THREADS    number of cases run at the same time (--test-threads wins)\n"
      "  ZUN_TEST_NOCAPTURE  set and not 0: as --nocapture");

  // CLI11's vector form of `parse` takes arguments from the back, so they have to be handed over
  // in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return HelpRequested{app.help()};
  } catch (const CLI::ParseError& error) {
    return UsageError{error.what()};
  }

  std::optional<unsigned> threads;
  // With the option given, the environment value is not even parsed, so a malformed
  // ZUN_TEST_THREADS matters only without it.
  if (threads_text) {
    threads = parse_positive(*threads_text);
    if (!threads) {
      return UsageError{"argument for --test-threads must be a positive integer (was \"" +
                        *threads_text + "\")"};
    }
  } else if (env.test_threads) {
    threads = parse_positive(*env.test_threads);
    if (!threads) {
      return UsageError{"ZUN_TEST_THREADS must be a positive integer (was \"" + *env.test_threads +
                        "\")"};
    }
  }
  const auto format = find_named(kFormats, format_text);
  if (!format) {
    return UsageError{"argument for --format must be pretty, terse, json or junit (was \"" +
                      format_text + "\")"};
  }
  options.format = *format;
  const auto color = find_named(kColors, color_text);
  if (!color) {
    return UsageError{"argument for --color must be auto, always or never (was \"" + color_text +
                      "\")"};
  }
  options.color = *color;
  // The default may be 0 when the hardware's thread count is unknown; it is raised to 1 so that
  // there is a worker to run the cases.
  options.test_threads = threads.value_or(std::max(1U, default_threads));
  // The variable can only switch capture off. Setting it to "0" does not cancel `--nocapture`.
  if (env.nocapture && !env.nocapture->empty() && *env.nocapture != "0") {
    options.nocapture = true;
  }
  // `excludes` has already rejected the two flags together, so the order of these tests decides
  // nothing.
  if (ignored_only) {
    options.ignored = IgnoredMode::Only;
  } else if (include_ignored) {
    options.ignored = IgnoredMode::Include;
  }
  return options;
}

}  // namespace zun::harness
