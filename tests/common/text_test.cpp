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

namespace zun {
namespace {

TEST(Utf8, RepairReplacesEachMaximalInvalidPart) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"fine \xC3\xA9", "fine \xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // truncated sequence: one U+FFFD
      {"\xF0\x9F\xA6", "\xEF\xBF\xBD"},                          // truncated at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.bytes), c.expected) << debug_quote(c.bytes);
  }
}

TEST(Utf16, ConvertsBothWaysAndReplacesUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\xA6\x89";
  const std::wstring wide = utf8_to_wide(text);
  const std::wstring expected{L'a', static_cast<wchar_t>(0xE9), static_cast<wchar_t>(0x20AC),
                              static_cast<wchar_t>(0xD83E), static_cast<wchar_t>(0xDD89)};
  EXPECT_EQ(wide, expected);
  EXPECT_EQ(wide_to_utf8(wide), text);
  EXPECT_TRUE(is_valid_utf16(wide));

  const std::wstring lone{L'x', static_cast<wchar_t>(0xD800), L'y', static_cast<wchar_t>(0xDC00)};
  EXPECT_FALSE(is_valid_utf16(lone));
  EXPECT_EQ(wide_to_utf8(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(utf8_to_wide("a\xFF"), (std::wstring{L'a', static_cast<wchar_t>(0xFFFD)}));
}

}  // namespace
}  // namespace zun
