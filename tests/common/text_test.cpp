#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zun {
namespace {

TEST(Utf8, ValidityFollowsTheStandardRanges) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\xA6\x89", true},   // owl
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong slash
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80z", false},  // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_quote(c.bytes);
  }
}

TEST(DebugQuote, EscapesWhatADebugRenderingMustShow) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"stop requires an ID or --all", R"("stop requires an ID or --all")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b\x01\x7f", R"("\u{1b}\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF\xC3", R"("bad\xFF\xC3")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace zun
