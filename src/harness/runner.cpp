/*
 * Selects cases, runs them on worker threads and turns the outcome into an exit status.
 * `run_cases` parses the options, sorts the table, rejects duplicate names and filters, then
 * either lists the cases or hands them to `run_pool`. Workers there take indexes from a shared
 * counter, judge each case with `run_one` and post events to a queue. The calling thread drains
 * that queue and is the only one to touch the reporter, so report lines never interleave. Reports
 * are stored by index, which keeps them in name order however the cases finish.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/error.h"
#include "harness/capture.h"
#include "harness/check.h"
#include "harness/file_sink.h"
#include "harness/harness.h"
#include "harness/options.h"
#include "harness/report.h"
#include "harness/terminal.h"

namespace zun::harness {
namespace {

using Clock = std::chrono::steady_clock;
// Must stay in whole seconds, because `run_pool` passes `count()` to the reporter as a number of
// seconds.
constexpr auto kLongRunning = std::chrono::seconds(60);

// An empty pattern is found in every name unless `exact` is set, so an empty skip then drops all
// cases.
bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

// One matching filter is enough, no filters at all accept everything, and a skip beats a filter:
// with filter "parse" and skip "slow", "parse_list" runs and "parse_slow" does not.
bool selected_by_name(const CaseDescriptor& c, const Options& options) {
  const auto hit = [&](const std::string& p) { return matches(c.name, p, options.exact); };
  if (!options.filters.empty() &&
      std::none_of(options.filters.begin(), options.filters.end(), hit)) {
    return false;
  }
  return std::none_of(options.skip.begin(), options.skip.end(), hit);
}

// Compares neighbours only, so the input must be sorted by name.
std::optional<std::string> find_duplicate(std::span<const CaseDescriptor* const> sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name == sorted[i]->name) {
      return std::string(sorted[i]->name);
    }
  }
  return std::nullopt;
}

// Runs one case body on the calling thread and judges it; `output` already holds what the case
// wrote when capture is on.
Verdict run_one(const CaseDescriptor& c, bool capture, std::string& output) {
  std::optional<std::string> failure;  // the report: where, then the message
  std::string message;                 // the failure's own message, which expectations match
  {
    // The inner scope ends the routing before the verdict's own text is appended to `output`
    // further down.
    std::optional<CaseCapture> routed;
    if (capture) {
      routed.emplace(output);
    }
    try {
      c.run();
    } catch (const CaseFailure& f) {
      message = f.message;
      failure = "case '" + std::string(c.name) + "' failed at " + f.file + ":" +
                std::to_string(f.line) + ":\n" + message;
    } catch (const std::exception& e) {
      message = e.what();
      failure = "case '" + std::string(c.name) + "' failed:\n" + message;
    } catch (...) {
      // `message` stays empty here, so a case that expects a particular non-empty text cannot pass
      // by throwing an unknown type.
      failure = "case '" + std::string(c.name) + "' failed with an unknown exception";
    }
  }

  std::string note;
  Verdict verdict = failure ? Verdict::Failed : Verdict::Ok;
  // Expectations can turn the verdict around. A case expecting "overflow" passes when it fails
  // with "integer overflow", but fails when its message is "bad input" or when it does not fail at
  // all.
  switch (c.expected_failure.kind) {
    case ExpectedFailure::Kind::No:
      break;
    case ExpectedFailure::Kind::Yes:
      verdict = failure ? Verdict::Ok : Verdict::Failed;
      if (!failure) {
        note = "note: case did not fail as expected";
      }
      break;
    case ExpectedFailure::Kind::YesWithText:
      if (!failure) {
        verdict = Verdict::Failed;
        note = "note: case did not fail as expected";
      } else if (message.find(c.expected_failure.text) == std::string::npos) {
        verdict = Verdict::Failed;
        note =
            "note: failure message did not contain the expected text\n"
            "  failure message: " +
            debug_quote(message) + "\n    expected text: " + debug_quote(c.expected_failure.text);
      } else {
        verdict = Verdict::Ok;
      }
      break;
  }

  std::string report;
  if (failure) {
    report += *failure + "\n";
  }
  if (!note.empty()) {
    report += note + "\n";
  }
  // The failure text is kept even if the failure was expected and the verdict is Ok, so such a
  // case has output to show. Without capture the text goes straight to std::cerr and `output` is
  // left alone.
  if (capture) {
    output += report;
  } else if (!report.empty()) {
    std::cerr << report;
  }
  return verdict;
}

// A Started event carries an empty report; only Ended fills it.
struct Event {
  enum class Kind { Started, Ended } kind;
  std::size_t index;  // into the run order
  CaseReport report;
};

// The run order's cases on `threads` workers; reports go out from the calling thread only.
std::vector<CaseReport> run_pool(const std::vector<const CaseDescriptor*>& order,
                                 const Options& options, Reporter& reporter) {
  std::vector<CaseReport> reports(order.size());
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Event> events;
  // Workers write this under `lock` and the calling thread reads it under `lock`. `reports` and
  // `noticed` belong to the calling thread alone and need no guard.
  std::vector<std::optional<Clock::time_point>> started(order.size());
  std::vector<bool> noticed(order.size(), false);
  std::atomic<std::size_t> next{0};
  const bool capture = !options.nocapture;

  const auto post = [&](Event event) {
    {
      const std::lock_guard guard(lock);
      events.push_back(std::move(event));
    }
    changed.notify_one();
  };

  const auto worker = [&] {
    // The atomic increment gives each index to exactly one worker. A worker stops at its first
    // index past the end, so the counter may finish above the number of cases.
    for (std::size_t i = next++; i < order.size(); i = next++) {
      const CaseDescriptor& c = *order[i];
      const bool skip = c.ignore && options.ignored == IgnoredMode::Skip;
      CaseReport report{&c, Verdict::Ignored, {}, 0};
      // A skipped case posts only an Ended event with the Ignored verdict: it has no start time
      // and its body is not called.
      if (!skip) {
        {
          const std::lock_guard guard(lock);
          // Recorded before the Started event is posted, so that when the event wakes the calling
          // thread, the new case already counts towards the next deadline.
          started[i] = Clock::now();
        }
        post({Event::Kind::Started, i, {}});
        const auto begin = Clock::now();
        report.verdict = run_one(c, capture, report.output);
        report.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      }
      post({Event::Kind::Ended, i, std::move(report)});
    }
  };

  // There are no more workers than cases. With an empty order none are started, and the loop below
  // ends at once.
  const unsigned count =
      static_cast<unsigned>(std::min<std::size_t>(options.test_threads, order.size()));
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // Each thread copies the lambda, but its captures refer to locals of this function, so all
    // threads must be joined before it returns.
    workers.emplace_back(worker);
  }

  std::size_t ended = 0;
  std::unique_lock guard(lock);
  while (ended < order.size()) {
    std::optional<Clock::time_point> deadline;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // A null descriptor in `reports` means that the case's end has not been processed yet.
      if (started[i] && !noticed[i] && !reports[i].descriptor) {
        // The wait lasts until the earliest moment at which a running case becomes overdue: with
        // starts at 10 s and 25 s, that is 70 s. Once noticed, a case no longer sets a deadline.
        const auto due = *started[i] + kLongRunning;
        deadline = deadline ? std::min(*deadline, due) : due;
      }
    }
    if (deadline) {
      changed.wait_until(guard, *deadline, [&] { return !events.empty(); });
    } else {
      changed.wait(guard, [&] { return !events.empty(); });
    }
    std::deque<Event> batch;
    // Taking the whole queue at once lets the events be handled without the lock, so workers can
    // go on posting while the report is being written.
    batch.swap(events);
    const auto now = Clock::now();
    std::vector<std::size_t> long_running;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (started[i] && !noticed[i] && !reports[i].descriptor &&
          now - *started[i] >= kLongRunning) {
        // Marked under the same check that selects it, so a case is announced as long-running at
        // most once.
        noticed[i] = true;
        long_running.push_back(i);
      }
    }
    guard.unlock();
    for (Event& e : batch) {
      if (e.kind == Event::Kind::Started) {
        reporter.case_started(*order[e.index]);
      } else {
        reporter.case_ended(e.report);
        reports[e.index] = std::move(e.report);
        ++ended;
      }
    }
    for (const std::size_t i : long_running) {
      // The batch just handled may have contained this case's end; announcing it as still running
      // after its result would be wrong.
      if (!reports[i].descriptor) {
        reporter.case_running_long(*order[i], static_cast<unsigned>(kLongRunning.count()));
      }
    }
    guard.lock();
  }
  guard.unlock();
  // Every Ended event has been handled by now, so the workers have no cases left and the joins are
  // short.
  for (std::thread& t : workers) {
    t.join();
  }
  return reports;
}

}  // namespace

// Unset and empty stay distinct: an empty ZUN_TEST_THREADS is a usage error, while an unset one
// means the default.
HarnessEnv harness_env_from_process() {
  const auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  return {read("ZUN_TEST_THREADS"), read("ZUN_TEST_NOCAPTURE")};
}

int run_cases(std::span<const CaseDescriptor> cases, std::string_view program_name,
              const std::vector<std::string>& args, const HarnessEnv& env, std::ostream& out,
              std::ostream& err) {
  const ParsedCommandLine parsed =
      parse_command_line(program_name, args, env, std::thread::hardware_concurrency());
  // Every path that writes to `out` flushes it and checks that it all went out.
  const auto written = [&](std::ostream& stream) {
    stream.flush();
    if (stream) {
      return true;
    }
    // A `FileSink` can name the system error behind the failure; any other buffer gets the general
    // text.
    const auto* sink = dynamic_cast<const FileSink*>(stream.rdbuf());
    err << "error: io error when listing tests: "
        << (sink != nullptr && sink->error() ? to_display_string(sink->error())
                                             : std::string("the report could not be written"))
        << '\n';
    return false;
  };
  if (const auto* help = std::get_if<HelpRequested>(&parsed)) {
    out << help->usage;
    return written(out) ? kExitSuccess : kExitFailure;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    err << "error: " << usage->message << '\n';
    return kExitFailure;
  }
  const Options& options = std::get<Options>(parsed);

  std::vector<const CaseDescriptor*> all;
  all.reserve(cases.size());
  for (const CaseDescriptor& c : cases) {
    all.push_back(&c);
  }
  // Sorting sets the order of runs and reports and puts equal names side by side for the duplicate
  // check. The pointers refer into the caller's table.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  // Checked before filtering, so a duplicate stops the run even when the filters would leave it
  // out.
  if (const auto duplicate = find_duplicate(all)) {
    err << "error: duplicate case name: " << *duplicate << '\n';
    return kExitFailure;
  }

  std::vector<const CaseDescriptor*> order;
  for (const CaseDescriptor* c : all) {
    // In the default mode ignored cases stay in the order, so they are reported as ignored rather
    // than counted as filtered out.
    const bool wanted_ignore_state = options.ignored != IgnoredMode::Only || c->ignore;
    if (selected_by_name(*c, options) && wanted_ignore_state) {
      order.push_back(c);
    }
  }

  const auto* sink = dynamic_cast<const FileSink*>(out.rdbuf());
  // Automatic colour needs both a `FileSink` on stdout and a terminal behind it, so a report sent
  // to any other buffer stays plain.
  const bool on_stdout = sink != nullptr && sink->file() == stdout;
  const bool color = options.color == Color::Always ||
                     (options.color == Color::Auto && on_stdout && stdout_is_terminal());
  // The report has a stream of its own on the output's buffer: capture swaps std::cout's buffer,
  // which would also clear an error met while writing the report.
  std::ostream report(out.rdbuf());
  Reporter reporter(options.format, color, program_name, report);

  if (options.list) {
    reporter.list(order);
    return written(report) ? kExitSuccess : kExitFailure;
  }

  const auto begin = Clock::now();
  reporter.run_started(order.size());
  std::vector<CaseReport> reports;
  {
    // Capture is set up before the first worker starts and ends after `run_pool` has joined the
    // last one, so no case runs outside it.
    std::optional<StreamCapture> capture;
    if (!options.nocapture) {
      capture.emplace();
    }
    reports = run_pool(order, options, reporter);
  }

  Summary summary;
  // With 10 cases in the table and 7 in the order, 3 were filtered out.
  summary.filtered_out = cases.size() - order.size();
  for (const CaseReport& r : reports) {
    switch (r.verdict) {
      case Verdict::Ok:
        ++summary.passed;
        break;
      case Verdict::Failed:
        ++summary.failed;
        break;
      case Verdict::Ignored:
        ++summary.ignored;
        break;
    }
  }
  summary.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  reporter.run_ended(reports, summary, options.show_output);
  // A report that could not be written in full makes the run fail, even if every case passed.
  if (!written(report)) {
    return kExitFailure;
  }
  return summary.failed == 0 ? kExitSuccess : kExitFailure;
}

int run_cases(std::span<const CaseDescriptor> cases, int argc, const char* const* argv) {
  std::string_view program = "cases";
  if (argc > 0 && argv[0] != nullptr) {
    program = argv[0];
    // Without a separator `find_last_of` returns npos, and adding 1 wraps it to 0, so nothing is
    // removed. "bin/cases.exe" becomes "cases.exe" here and "cases" below.
    program.remove_prefix(std::min(program.size(), program.find_last_of("/\\") + 1));
    if (program.size() > 4 && program.substr(program.size() - 4) == ".exe") {
      program.remove_suffix(4);
    }
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  FileSink sink(stdout);
  std::ostream out(&sink);
  return run_cases(cases, program, args, harness_env_from_process(), out, std::cerr);
}

}  // namespace zun::harness
