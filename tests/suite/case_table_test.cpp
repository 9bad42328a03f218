#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "suite/result_variants.h"
#include "support/program.h"

namespace zun::suite {
namespace {

std::vector<std::string> source_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(CaseTable, NamesAreUniqueAndInAscendingOrder) {
  const auto cases = result_variants_cases();
  ASSERT_FALSE(cases.empty());
  for (std::size_t i = 1; i < cases.size(); ++i) {
    EXPECT_LT(cases[i - 1].name, cases[i].name);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(c.name.rfind("test_", 0), 0U) << c.name;
    EXPECT_FALSE(c.ignore);
    EXPECT_FALSE(c.ignore_message.has_value());
    EXPECT_EQ(c.expected_failure.kind, harness::ExpectedFailure::Kind::No);
    EXPECT_EQ(c.kind, harness::CaseKind::Integration);
    EXPECT_NE(c.run, nullptr);
  }
}

TEST(CaseTable, SourcePositionsPointAtEachCaseName) {
  for (const auto& c : result_variants_cases()) {
    const auto lines = source_lines(zun::testing::source_folder() / c.source_file);
    ASSERT_FALSE(lines.empty()) << c.source_file;
    ASSERT_EQ(c.start_line, c.end_line) << c.name;
    ASSERT_GE(c.start_line, 1U);
    ASSERT_LE(c.start_line, lines.size());
    ASSERT_GE(c.start_col, 1U);
    const std::string& line = lines[c.start_line - 1];
    EXPECT_EQ(line.substr(c.start_col - 1, c.name.size()), c.name) << line;
    EXPECT_EQ(c.end_col, c.start_col + c.name.size()) << c.name;
  }
}

}  // namespace
}  // namespace zun::suite
