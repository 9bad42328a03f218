#include "owl/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "owl/outcome.h"

namespace zun {
namespace {

TEST(RecordJson, EachRecordHasItsKeysInOrder) {
  const struct {
    const char* what;
    std::string json;
    std::string expected;
  } cases[] = {
      {"join", to_json(Joined{"a", OwlState::Listener, 42, "s-1"}),
       R"({"owl_id":"a","state":"listener","host_pid":42,"session_id":"s-1"})"},
      {"leave", left_json("a"), R"({"owl_id":"a","online":false})"},
      {"forget", to_json(Forgotten{"a", 3}), R"({"forgotten":"a","pending":3})"},
      {"prune", pruned_json({.forgotten = {{"a", 0}, {"b", 0}}, .kept = {{"c", 2}}}, false),
       R"({"forgotten":["a","b"],"kept":["c"],"dry_run":false})"},
      {"prune nothing", pruned_json({}, true), R"({"forgotten":[],"kept":[],"dry_run":true})"},
      {"ack", acknowledged_json("a", 2), R"({"id":"a","acknowledged":2})"},
      {"message by tcp", to_json(InboundMessage{7, "b", "hi\n", 1797402549, true}),
       R"({"id":7,"from":"b","body":"hi\n","at":1797402549,"via":"tcp"})"},
      {"message from the spool", to_json(InboundMessage{8, "", "x", 0, false}),
       R"({"id":8,"from":"","body":"x","at":0,"via":"spool"})"},
      {"a failed send", error_json("no perch named \"q\""), R"({"error":"no perch named \"q\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.expected) << c.what;
  }
}

// zun's own records repair text that is not UTF-8, so that every reader can parse them; the
// outcome records give back what they were given.
TEST(RecordJson, InvalidUtf8IsRepairedInOwnRecordsAndCopiedInOutcomes) {
  const std::string broken = "ok \xFF\xC3 end";
  const std::string message = to_json(InboundMessage{1, broken, broken, 0, false});
  EXPECT_EQ(message,
            "{\"id\":1,\"from\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\",\"body\":\"ok "
            "\xEF\xBF\xBD\xEF\xBF\xBD end\",\"at\":0,\"via\":\"spool\"}");
  EXPECT_EQ(nlohmann::json::parse(message)["body"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(error_json(broken), "{\"error\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  EXPECT_EQ(to_json(WhoamiOutcome{broken, false}),
            "{\"owl_id\":\"ok \xFF\xC3 end\",\"is_live\":false}");
}

TEST(JsonWriter, NestsObjectsAndArraysWithCommasOnlyBetweenItems) {
  JsonWriter json;
  json.begin_object();
  json.key<"outer">();
  json.begin_object();
  json.key<"list">();
  json.begin_array();
  json.begin_array();
  json.end_array();
  json.value(std::int64_t{-5});
  json.null();
  json.begin_object();
  json.end_object();
  json.value(std::numeric_limits<std::uint64_t>::max());
  json.end_array();
  json.field<"none">(std::optional<std::string>{});
  json.field<"some">(std::optional<std::string>{"\x1b[31m"});
  json.end_object();
  json.field<"last">(true);
  json.end_object();
  const std::string text = std::move(json).take();
  EXPECT_EQ(text, R"({"outer":{"list":[[],-5,null,{},18446744073709551615],"none":null,)"
                  R"("some":"\u001b[31m"},"last":true})");
  EXPECT_TRUE(nlohmann::json::accept(text));
}

}  // namespace
}  // namespace zun
