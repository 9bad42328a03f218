#include "owl/hook.h"

#include <gtest/gtest.h>

namespace zun {
namespace {

TEST(HookInput, FieldsOfTheWrongKindOrBrokenTextAreMissing) {
  const HookInput full = parse_hook_input(
      R"({"session_id":"s1","cwd":"/w/p","hook_event_name":"Stop","source":"clear",)"
      R"("stop_hook_active":true,"extra":{"x":[1,2]}})");
  EXPECT_EQ(full.session_id, "s1");
  EXPECT_EQ(full.cwd, "/w/p");
  EXPECT_EQ(full.source, "clear");
  EXPECT_TRUE(full.stop_hook_active);
  for (const char* odd :
       {"", "{", "[]", "null", R"({"session_id":7,"stop_hook_active":"yes"})", "\xff\xfe"}) {
    const HookInput input = parse_hook_input(odd);
    EXPECT_EQ(input.session_id, "") << odd;
    EXPECT_FALSE(input.stop_hook_active) << odd;
  }
}

TEST(HookEvents, WordsAndTheHostsNames) {
  EXPECT_EQ(hook_event("session-start"), HookEvent::SessionStart);
  EXPECT_EQ(hook_event("post-tool"), HookEvent::PostTool);
  EXPECT_EQ(hook_event("PostToolUse"), std::nullopt);
  EXPECT_EQ(host_event_name(HookEvent::Prompt), "UserPromptSubmit");
  EXPECT_EQ(host_event_name(HookEvent::SessionEnd), "SessionEnd");
}

TEST(HookIds, AFolderNameBecomesAnIdANewOwlMayHave) {
  const struct {
    const char* folder;
    const char* id;
  } cases[] = {
      {"zun", "zun"}, {"my project", "my-project"}, {".config", "config"},
      {"--x--", "x"}, {"caf\xC3\xA9", "caf"},       {"", "owl"},
      {"...", "owl"}, {"a/b:c", "a-b-c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owl_id_from_folder(c.folder), c.id) << c.folder;
  }
  EXPECT_EQ(owl_id_from_folder(std::string(100, 'x')).size(), 48U);
}

}  // namespace
}  // namespace zun
