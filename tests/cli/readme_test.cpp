// The README says what zun does: its command list is the program's own, and its example session
// runs from a fresh home as shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "owl/outcome.h"
#include "owl/records.h"
#include "support/program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

std::string readme() {
  return testing::slurp(testing::source_folder() / "README.md").value_or("");
}

// The indented block that follows a heading: its lines without their four spaces.
std::vector<std::string> block_after(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(text.find(heading)));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("    ")) {
      inside = true;
      lines.push_back(line.substr(4));
    } else if (inside) {
      break;
    }
  }
  return lines;
}

// A command line's words, as a POSIX shell splits them: double quotes hold spaces.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) {
        words.push_back(word);
      }
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) {
    words.push_back(word);
  }
  return words;
}

// An expected line as a regular expression: <pid> and <time> stand for numbers, <path> for a
// path without spaces.
std::string pattern_of(const std::string& expected) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern = std::regex_replace(expected, special, R"(\$&)");
  for (const auto& [placeholder, meaning] : {std::pair<std::string, std::string>{"<pid>", "\\d+"},
                                             {"<time>", "\\d+"},
                                             {"<path>", "\\S+"}}) {
    for (std::size_t at = pattern.find(placeholder); at != std::string::npos;
         at = pattern.find(placeholder)) {
      pattern.replace(at, placeholder.size(), meaning);
    }
  }
  return pattern;
}

TEST(Readme, ItsCommandListIsTheProgramsOwn) {
  std::vector<std::string> expected;
  for (const cli::CommandEntry& entry : cli::command_table()) {
    if (!entry.hidden) {
      for (const std::string_view usage : entry.usage) {
        expected.push_back("zun " + std::string(usage));
      }
    }
  }
  EXPECT_EQ(block_after(readme(), "\n## zun\n"), expected);
}

TEST(Readme, TheExampleSessionRunsFromAFreshHome) {
  const testing::TempHome home;
  const testing::ScopedEnv owl("OWL", std::nullopt);
  const testing::ScopedEnv no_color("NO_COLOR", "1");
  const std::vector<std::string> lines = block_after(readme(), "### A session from a fresh home");
  ASSERT_FALSE(lines.empty());
  std::size_t i = 0;
  int commands = 0;
  while (i < lines.size()) {
    ASSERT_EQ(lines[i].rfind("$ zun ", 0), 0U) << lines[i];
    std::vector<std::string> args = words_of(lines[i].substr(6));
    std::string expected;
    for (++i; i < lines.size() && !lines[i].starts_with("$ "); ++i) {
      expected += pattern_of(lines[i]) + "\n";
    }
    const testing::ProgramRun run = testing::run_zun(args);
    EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(args) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(expected)))
        << ::testing::PrintToString(args) << "\n"
        << run.out;
    ++commands;
  }
  EXPECT_GT(commands, 10);
}

// The README's table of JSON records names every key of each record, in the record's order.
TEST(Readme, ItsRecordTableNamesEveryKeyInOrder) {
  const std::string text = readme();
  const struct {
    const char* row;
    std::string record;
  } cases[] = {
      {"| `zun list` |", to_json(ListOutcome{{{"a", 1, "live", true, true}}, {}})},
      {"| `zun list --all` |", list_all_json({{{"a", 1, "spine", false, false}, "state spine"}})},
      {"| `zun send` |", to_json(SendOutcome{"a", SendStatus::Sent, false})},
      {"| `zun send --all` |", error_json("no perch named a")},
      {"| `zun ring` |", to_json(RingOutcome{"a", RingStatus::Queued, std::nullopt})},
      {"| `zun stop` |", to_json(StopOutcome{{"a"}, StopMode::Single})},
      {"| `zun whoami` |", to_json(WhoamiOutcome{"a", true})},
      {"| `zun doctor` |", to_json(DoctorOutcome{{{"n", "pass", "d"}}, 1, 0, 0})},
      {"| `zun join` |", to_json(Joined{"a", OwlState::Live, 1, "s"})},
      {"| `zun leave` |", left_json("a")},
      {"| `zun forget` |", to_json(Forgotten{"a", 0})},
      {"| `zun prune` |", pruned_json({}, false)},
      {"| `zun ack` |", acknowledged_json("a", 0)},
      {"| `zun inbox`, `zun listen` |", to_json(InboundMessage{})},
      {"| `zun log` |", to_json(HistoryEntry{})},
  };
  for (const auto& c : cases) {
    const std::size_t start = text.find(c.row);
    ASSERT_NE(start, std::string::npos) << c.row;
    const std::string row = text.substr(start, text.find('\n', start) - start);
    const auto keys_in_order = [&](const nlohmann::ordered_json& object) {
      std::size_t at = 0;
      for (const auto& [name, value] : object.items()) {
        at = row.find("\"" + name + "\"", at);
        EXPECT_NE(at, std::string::npos) << c.row << " lacks " << name << " or its order";
      }
    };
    const auto record = nlohmann::ordered_json::parse(c.record);
    keys_in_order(record);
    for (const auto& value : record) {
      if (value.is_array() && !value.empty() && value.front().is_object()) {
        keys_in_order(value.front());
      }
    }
  }
}

}  // namespace
}  // namespace zun
