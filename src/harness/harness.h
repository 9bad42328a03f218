// A small test harness that runs a fixed table of named cases in parallel within one process.
//
// The harness selects cases by name, runs them on a pool of worker threads, captures what each
// case writes to std::cout and std::cerr, prints one line per case as it ends and a summary, and
// returns the process's exit status: 0 when every selected case passed, 101 when one failed or
// the command line was invalid. A failing case (a failed check, any exception) fails alone; the
// other cases run on. Case bodies report failures through the checks of "harness/check.h".
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::harness {

enum class CaseKind { Unit, Integration, Documentation, Unknown };

// Whether a case passes only by failing, and optionally with a message containing `text`.
struct ExpectedFailure {
  enum class Kind { No, Yes, YesWithText };
  Kind kind = Kind::No;
  std::string_view text;
};

// One row of a case table, fixed when the program is built.
struct CaseDescriptor {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  ExpectedFailure expected_failure;
  std::string_view source_file;
  unsigned start_line = 0;  // 1-based position of the case's name in `source_file`
  unsigned start_col = 0;
  unsigned end_line = 0;
  unsigned end_col = 0;
  CaseKind kind = CaseKind::Unknown;
  void (*run)() = nullptr;
};

// The harness's environment variables, as read from the process.
struct HarnessEnv {
  std::optional<std::string> test_threads;  // ZUN_TEST_THREADS
  std::optional<std::string> nocapture;     // ZUN_TEST_NOCAPTURE
};

HarnessEnv harness_env_from_process();

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 101;

// Runs the table as the command line asks and returns the exit status. `args` excludes the
// program name; the report goes to `out`, command-line errors to `err`.
int run_cases(std::span<const CaseDescriptor> cases, std::string_view program_name,
              const std::vector<std::string>& args, const HarnessEnv& env, std::ostream& out,
              std::ostream& err);

// The process entry's form: reads the environment, reports on standard output (through a
// `FileSink`, so that a failed write is named) and on std::cerr.
int run_cases(std::span<const CaseDescriptor> cases, int argc, const char* const* argv);

}  // namespace zun::harness
