// The harness run in-process on small case tables of its own.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "harness/check.h"
#include "harness/file_sink.h"

namespace zun::harness {
namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

RunResult run(std::span<const CaseDescriptor> table, const std::vector<std::string>& args,
              const HarnessEnv& env = {}) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_cases(table, "fixture", args, env, out, err);
  return {status, out.str(), err.str()};
}

constexpr CaseDescriptor row(std::string_view name, void (*run)()) {
  return {.name = name,
          .source_file = "tests/harness/harness_test.cpp",
          .kind = CaseKind::Unit,
          .run = run};
}

// ---- a table with a failing check, a fatal stop, an exception and output

void passes() {}
void writes_output() {
  std::cout << "visible on request\n";
  std::cerr << "and on stderr\n";
}
unsigned g_fail_line = 0;
void fails_check() {
  std::cout << "written before the failure\n";
  g_fail_line = __LINE__ + 1;
  ZUN_CHECK(1 + 1 == 3);
}
void raises_fatal_stop() {
  fatal_stop("Failed to create owlery directory", "Os { code: 20 }");
}
void throws_runtime_error() {
  throw std::runtime_error("boom");
}

constexpr std::array kMixed = {
    row("a_passes", passes),
    row("b_fails_check", fails_check),
    row("c_raises_fatal_stop", raises_fatal_stop),
    row("d_throws", throws_runtime_error),
    row("e_writes_output", writes_output),
};

TEST(Harness, FailingCasesFailAloneAndShowTheirCapturedOutput) {
  const RunResult r = run(kMixed, {});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("\nrunning 5 tests\n", 0), 0U) << r.out;
  for (const char* line : {"test a_passes ... ok\n", "test b_fails_check ... FAILED\n",
                           "test c_raises_fatal_stop ... FAILED\n", "test d_throws ... FAILED\n",
                           "test e_writes_output ... ok\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  const std::string failures =
      "\nfailures:\n\n"
      "---- b_fails_check stdout ----\n"
      "written before the failure\n"
      "case 'b_fails_check' failed at tests/harness/harness_test.cpp:" +
      std::to_string(g_fail_line) +
      ":\nassertion failed: 1 + 1 == 3\n\n"
      "---- c_raises_fatal_stop stdout ----\n"
      "case 'c_raises_fatal_stop' failed:\n"
      "Failed to create owlery directory: Os { code: 20 }\n\n"
      "---- d_throws stdout ----\n"
      "case 'd_throws' failed:\nboom\n\n"
      "\nfailures:\n    b_fails_check\n    c_raises_fatal_stop\n    d_throws\n"
      "\ntest result: FAILED. 2 passed; 3 failed; 0 ignored; 0 measured; 0 filtered out; "
      "finished in ";
  EXPECT_NE(r.out.find(failures), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("visible on request"), std::string::npos) << "output of a passing case";
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "s\n\n");
}

TEST(Harness, ShowOutputAddsTheOutputOfPassingCases) {
  const RunResult r = run(kMixed, {"--show-output", "a_", "e_"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nsuccesses:\n\n---- e_writes_output stdout ----\n"
                       "visible on request\nand on stderr\n\n\nsuccesses:\n"
                       "    a_passes\n    e_writes_output\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; "
                       "3 filtered out; finished in "),
            std::string::npos);
}

// ---- selection

std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 6 && line.substr(line.size() - 6) == ": test") {
      names.push_back(line.substr(0, line.size() - 6));
    }
  }
  return names;
}

constexpr std::array kNamed = {
    row("gamma", passes),
    row("alpha", passes),
    row("beta", passes),
    row("alphabet", passes),
};

TEST(Harness, FiltersSkipsAndExactMatchSelectCases) {
  using Names = std::vector<std::string>;
  const struct {
    std::vector<std::string> args;
    Names expected;
  } cases[] = {
      {{}, {"alpha", "alphabet", "beta", "gamma"}},
      {{"alpha"}, {"alpha", "alphabet"}},
      {{"bet", "gam"}, {"alphabet", "beta", "gamma"}},
      {{"--exact", "alpha"}, {"alpha"}},
      {{"--exact", "alph"}, {}},
      {{"--skip", "alpha"}, {"beta", "gamma"}},
      {{"--skip", "alpha", "--skip", "gamma"}, {"beta"}},
      {{"--exact", "--skip", "alpha"}, {"alphabet", "beta", "gamma"}},
      {{"a", "--skip", "bet"}, {"alpha", "gamma"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--list");
    const RunResult r = run(kNamed, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listed(r.out), c.expected) << testing::PrintToString(c.args);
  }
}

// Every report path flushes its output and names the reason when it could not be written.
TEST(Harness, AReportThatCannotBeWrittenFailsWithTheReason) {
  const std::vector<std::vector<std::string>> cases = {
      {"--list"}, {"--list", "--format", "json"}, {}, {"--format", "junit"}, {"--help"}};
  for (const auto& args : cases) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) {
      GTEST_SKIP() << "no /dev/full here";
    }
    int status = 0;
    std::ostringstream err;
    {
      FileSink sink(full);
      std::ostream out(&sink);
      status = run_cases(kNamed, "fixture", args, {}, out, err);
    }
    std::fclose(full);
    EXPECT_EQ(status, 101) << testing::PrintToString(args);
    EXPECT_EQ(err.str(),
              "error: io error when listing tests: No space left on device (os error 28)\n")
        << testing::PrintToString(args);
  }
}

TEST(Harness, FilteredOutCountsTheUnselectedCases) {
  const RunResult r = run(kNamed, {"alpha"});
  EXPECT_NE(r.out.find("\nrunning 2 tests\n"), std::string::npos);
  EXPECT_NE(r.out.find("2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out;"),
            std::string::npos)
      << r.out;
  const RunResult one = run(kNamed, {"--exact", "beta"});
  EXPECT_NE(one.out.find("\nrunning 1 test\n"), std::string::npos);
}

std::vector<std::string> g_executed;  // written by the one worker of the ordering test
void record_first() {
  g_executed.emplace_back("first");
}
void record_second() {
  g_executed.emplace_back("second");
}
void record_third() {
  g_executed.emplace_back("third");
}

TEST(Harness, OneWorkerRunsAndReportsInNameOrder) {
  static constexpr std::array table = {row("c_third", record_third), row("a_first", record_first),
                                       row("b_second", record_second)};
  g_executed.clear();
  const RunResult r = run(table, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(g_executed, (std::vector<std::string>{"first", "second", "third"}));
  const auto a = r.out.find("test a_first");
  const auto b = r.out.find("test b_second");
  const auto c = r.out.find("test c_third");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);
}

// ---- ignored cases and expected failures

std::atomic<int> g_ignored_runs{0};
void counts_ignored_run() {
  ++g_ignored_runs;
}

constexpr std::array kWithIgnored = {
    row("plain", passes),
    CaseDescriptor{.name = "slow",
                   .ignore = true,
                   .ignore_message = "takes an hour",
                   .kind = CaseKind::Unit,
                   .run = counts_ignored_run},
};

TEST(Harness, IgnoredCasesRunOnlyWhenAskedFor) {
  const struct {
    std::vector<std::string> args;
    int runs;
    const char* expected;
  } cases[] = {
      {{}, 0, "1 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out"},
      {{"--ignored"}, 1, "1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"},
      {{"--include-ignored"}, 1, "2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"},
  };
  for (const auto& c : cases) {
    g_ignored_runs = 0;
    const RunResult r = run(kWithIgnored, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(g_ignored_runs, c.runs) << testing::PrintToString(c.args);
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
  EXPECT_NE(run(kWithIgnored, {}).out.find("test slow ... ignored, takes an hour\n"),
            std::string::npos);
}

void fails_with_message() {
  ZUN_FAIL("unexpected status: sent");
}

TEST(Harness, ExpectedFailuresPassOnlyByFailingAsDescribed) {
  using Kind = ExpectedFailure::Kind;
  static constexpr std::array table = {
      CaseDescriptor{.name = "a_fails_as_expected",
                     .expected_failure = {Kind::Yes, {}},
                     .run = fails_with_message},
      CaseDescriptor{
          .name = "b_passes_unexpectedly", .expected_failure = {Kind::Yes, {}}, .run = passes},
      CaseDescriptor{.name = "c_fails_with_the_text",
                     .expected_failure = {Kind::YesWithText, "unexpected status"},
                     .run = fails_with_message},
      CaseDescriptor{.name = "d_fails_with_other_text",
                     .expected_failure = {Kind::YesWithText, "no perch"},
                     .run = fails_with_message},
      // The expected text stands in the case's name, not in its failure message.
      CaseDescriptor{.name = "e_fails_with_other_text_too",
                     .expected_failure = {Kind::YesWithText, "other_text"},
                     .run = fails_with_message},
  };
  const RunResult r = run(table, {});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.out.find("test a_fails_as_expected ... ok"), std::string::npos);
  EXPECT_NE(r.out.find("test b_passes_unexpectedly ... FAILED"), std::string::npos);
  EXPECT_NE(r.out.find("test c_fails_with_the_text ... ok"), std::string::npos);
  EXPECT_NE(r.out.find("test d_fails_with_other_text ... FAILED"), std::string::npos);
  EXPECT_NE(r.out.find("test e_fails_with_other_text_too ... FAILED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: case did not fail as expected"), std::string::npos);
  EXPECT_NE(r.out.find("expected text: \"no perch\""), std::string::npos);
}

// ---- command line

std::atomic<int> g_runs{0};
void counts_run() {
  ++g_runs;
}
constexpr std::array kCounted = {row("counted", counts_run)};

TEST(Harness, InvalidCommandLineExits101BeforeAnyCaseRuns) {
  const struct {
    std::vector<std::string> args;
    HarnessEnv env;
  } cases[] = {
      {{"--no-such-option"}, {}},
      {{"--test-threads", "0"}, {}},
      {{"--test-threads", "many"}, {}},
      {{"--test-threads"}, {}},
      {{"--format", "xml"}, {}},
      {{"--color", "pink"}, {}},
      {{"--ignored", "--include-ignored"}, {}},
      {{}, {.test_threads = "zero", .nocapture = {}}},
      {{}, {.test_threads = "0", .nocapture = {}}},
  };
  for (const auto& c : cases) {
    g_runs = 0;
    const RunResult r = run(kCounted, c.args, c.env);
    EXPECT_EQ(r.status, 101) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(g_runs, 0);
  }
}

TEST(Harness, HelpExitsZeroWithoutRunning) {
  g_runs = 0;
  const RunResult r = run(kCounted, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--test-threads"), std::string::npos);
  EXPECT_NE(r.out.find("ZUN_TEST_NOCAPTURE"), std::string::npos);
  EXPECT_EQ(g_runs, 0);
}

TEST(Harness, ThreadCountComesFromTheCommandLineBeforeTheEnvironment) {
  const HarnessEnv env{.test_threads = "bogus", .nocapture = {}};
  EXPECT_EQ(run(kCounted, {"--test-threads", "2"}, env).status, 0);
  EXPECT_EQ(run(kCounted, {}, {.test_threads = "3", .nocapture = {}}).status, 0);
}

TEST(Harness, DuplicateCaseNamesAreRefused) {
  static constexpr std::array table = {row("twice", passes), row("twice", passes)};
  const RunResult r = run(table, {});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "error: duplicate case name: twice\n");
}

// ---- report formats

TEST(Harness, JsonFormatWritesOneEventPerLine) {
  const RunResult r = run(kMixed, {"--format", "json", "a_", "b_"});
  EXPECT_EQ(r.status, 101);
  std::vector<nlohmann::json> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), 6U) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            R"({"type":"suite","event":"started","test_count":2})");
  int failed_events = 0;
  for (const auto& e : events) {
    if (e["type"] == "test" && e["event"] == "failed") {
      ++failed_events;
      EXPECT_EQ(e["name"], "b_fails_check");
      EXPECT_NE(e["stdout"].get<std::string>().find("assertion failed: 1 + 1 == 3"),
                std::string::npos);
    }
  }
  EXPECT_EQ(failed_events, 1);
  const auto& last = events.back();
  EXPECT_EQ(last["event"], "failed");
  EXPECT_EQ(last["passed"], 1);
  EXPECT_EQ(last["failed"], 1);
  EXPECT_EQ(last["filtered_out"], 3);
}

void writes_markup() {
  std::cout << "<b>&\"x\"</b>\x01";
  ZUN_FAIL("bad");
}

TEST(Harness, JunitFormatWritesOneEscapedDocument) {
  static constexpr std::array table = {row("a_ok", passes), row("b_markup", writes_markup)};
  const RunResult r = run(table, {"--format", "junit"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out.rfind(R"(<?xml version="1.0" encoding="UTF-8"?>)", 0), 0U);
  EXPECT_NE(r.out.find(R"(failures="1" tests="2" skipped="0")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"(name="a_ok" time=")"), std::string::npos);
  EXPECT_NE(r.out.find("<failure type=\"assert\"/><system-out>&lt;b&gt;&amp;&quot;x&quot;"
                       "&lt;/b&gt;\xEF\xBF\xBD"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("running"), std::string::npos);
}

TEST(Harness, TerseFormatWritesACharacterPerCase) {
  const RunResult r = run(kMixed, {"--format", "terse", "--test-threads", "1"});
  EXPECT_NE(r.out.find(".FFF.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfailures:\n"), std::string::npos);
}

TEST(Harness, ColorAlwaysPaintsTheVerdicts) {
  const RunResult r = run(kNamed, {"--color", "always", "--exact", "beta"});
  EXPECT_NE(r.out.find("test beta ... \x1b[32mok\x1b[0m\n"), std::string::npos) << r.out;
  EXPECT_EQ(run(kNamed, {"--color", "never"}).out.find('\x1b'), std::string::npos);
}

// ---- capture

template <int N>
void writes_its_token() {
  const std::string token = "token-" + std::to_string(N) + "\n";
  for (int i = 0; i < 200; ++i) {
    std::cout << token;
    std::cerr << token;
  }
}

TEST(Harness, ParallelCasesCaptureOnlyTheirOwnOutput) {
  static constexpr std::array table = {
      row("w0", writes_its_token<0>), row("w1", writes_its_token<1>),
      row("w2", writes_its_token<2>), row("w3", writes_its_token<3>),
      row("w4", writes_its_token<4>), row("w5", writes_its_token<5>),
      row("w6", writes_its_token<6>), row("w7", writes_its_token<7>)};
  const RunResult r = run(table, {"--show-output", "--test-threads", "4"});
  ASSERT_EQ(r.status, 0);
  for (int n = 0; n < 8; ++n) {
    const std::string header = "---- w" + std::to_string(n) + " stdout ----\n";
    const auto begin = r.out.find(header);
    ASSERT_NE(begin, std::string::npos);
    const auto body_begin = begin + header.size();
    const std::string body = r.out.substr(body_begin, r.out.find("\n\n", body_begin) - body_begin);
    std::string expected;
    for (int i = 0; i < 400; ++i) {
      expected += (i ? "\n" : "") + ("token-" + std::to_string(n));
    }
    EXPECT_EQ(body, expected) << "case w" << n;
  }
}

TEST(Harness, NocaptureFromTheEnvironmentLeavesOutputUncaptured) {
  const RunResult r = run(kMixed, {"--show-output", "e_"}, {.test_threads = {}, .nocapture = "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("visible on request"), std::string::npos) << r.out;
  const RunResult captured =
      run(kMixed, {"--show-output", "e_"}, {.test_threads = {}, .nocapture = "0"});
  EXPECT_NE(captured.out.find("visible on request"), std::string::npos);
}

}  // namespace
}  // namespace zun::harness
