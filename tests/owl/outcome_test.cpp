#include "owl/outcome.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zun {
namespace {

TEST(OutcomeJson, RecordsSerializeToExactCompactText) {
  const struct {
    const char* what;
    std::string json;
    std::string expected;
  } cases[] = {
      {"send", to_json(SendOutcome{"test", SendStatus::NoPerch, false}),
       R"({"target":"test","status":"no_perch","queued":false})"},
      {"ring without reply", to_json(RingOutcome{"target", RingStatus::Queued, std::nullopt}),
       R"({"target":"target","status":"queued","reply":null})"},
      {"ring with reply", to_json(RingOutcome{"t", RingStatus::SentAndReplied, "pong"}),
       R"({"target":"t","status":"sent_and_replied","reply":"pong"})"},
      {"whoami", to_json(WhoamiOutcome{"test-agent", true}),
       R"({"owl_id":"test-agent","is_live":true})"},
      {"list", to_json(ListOutcome{{{"agent1", 3, "listener", true, false}}, {}}),
       R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,"is_live":false}],"offline":[]})"},
      {"empty list", to_json(ListOutcome{}), R"({"online":[],"offline":[]})"},
      {"two entries",
       to_json(ListOutcome{{}, {{"a", 0, "idle", false, true}, {"b", 10, "", false, false}}}),
       R"({"online":[],"offline":[{"id":"a","pending":0,"state":"idle","online":false,"is_live":true},{"id":"b","pending":10,"state":"","online":false,"is_live":false}]})"},
      {"stop single", to_json(StopOutcome{{"agent1"}, StopMode::Single}),
       R"({"stopped":["agent1"],"mode":"single"})"},
      {"stop all", to_json(StopOutcome{{"a", "b"}, StopMode::All}),
       R"({"stopped":["a","b"],"mode":"all"})"},
      {"stop none", to_json(StopOutcome{{}, StopMode::All}), R"({"stopped":[],"mode":"all"})"},
      {"doctor", to_json(DoctorOutcome{{{"test-check", "pass", "all good"}}, 1, 0, 0}),
       R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],"pass_count":1,"warn_count":0,"fail_count":0})"},
      {"doctor counts", to_json(DoctorOutcome{{}, 0, std::numeric_limits<std::uint32_t>::max(), 7}),
       R"({"checks":[],"pass_count":0,"warn_count":4294967295,"fail_count":7})"},
      {"entry alone", to_json(ListEntry{"x", 1, "s", true, true}),
       R"({"id":"x","pending":1,"state":"s","online":true,"is_live":true})"},
      {"check alone", to_json(DoctorCheck{"n", "warn", "d"}),
       R"({"name":"n","status":"warn","detail":"d"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.expected) << c.what;
  }
}

TEST(OutcomeJson, PendingKeepsTheFullUnsignedRange) {
  ListEntry entry{"big", std::numeric_limits<std::uint64_t>::max(), "s", true, false};
  EXPECT_EQ(
      to_json(entry),
      R"({"id":"big","pending":18446744073709551615,"state":"s","online":true,"is_live":false})");
}

TEST(OutcomeJson, TextsEscapeOnlyQuoteBackslashAndControlBytes) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"tab\tline\nquote\"back\\", R"("tab\tline\nquote\"back\\")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"slash / del \x7f", "\"slash / del \x7f\""},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\xA6\x89", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\xA6\x89\""},
      {"invalid \xFF\xC3 bytes", "\"invalid \xFF\xC3 bytes\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(WhoamiOutcome{c.text, false}),
              R"({"owl_id":)" + c.expected + R"(,"is_live":false})");
  }
}

TEST(OutcomeJson, ReplyTextIsEscapedLikeAnyText) {
  EXPECT_EQ(to_json(RingOutcome{"a\"b", RingStatus::NoPerch, "line\n"}),
            R"({"target":"a\"b","status":"no_perch","reply":"line\n"})");
}

TEST(OutcomeJson, EnumTextForms) {
  EXPECT_EQ(to_string(SendStatus::Sent), "sent");
  EXPECT_EQ(to_string(SendStatus::Queued), "queued");
  EXPECT_EQ(to_string(SendStatus::NoPerch), "no_perch");
  EXPECT_EQ(to_string(SendStatus::EmptyMessage), "empty_message");
  EXPECT_EQ(to_string(RingStatus::SentAndReplied), "sent_and_replied");
  EXPECT_EQ(to_string(RingStatus::Queued), "queued");
  EXPECT_EQ(to_string(RingStatus::NoPerch), "no_perch");
  EXPECT_EQ(to_string(RingStatus::EmptyMessage), "empty_message");
  EXPECT_EQ(to_string(StopMode::Single), "single");
  EXPECT_EQ(to_string(StopMode::All), "all");
}

}  // namespace
}  // namespace zun
