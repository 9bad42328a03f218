#include "owl/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/owlery.h"
#include "common/path_text.h"
#include "common/spool.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

using testing::info_record;
using testing::make_perch;

class List : public ::testing::Test {
 protected:
  std::filesystem::path perch(const std::string& id) const { return home_.owlery() / id; }

  testing::TempHome home_;
  testing::ChildProcess alive_{"zun_test_sleeper"};
  std::string live_pid_ = std::to_string(alive_.pid());
  std::string dead_pid_ = std::to_string(testing::kUnusedPid);
};

std::vector<std::string> ids(const std::vector<ListEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const ListEntry& e : entries) {
    names.push_back(e.id);
  }
  return names;
}

TEST_F(List, AMissingOwleryIsCreatedAndEmpty) {
  EXPECT_EQ(list_result(false, false, false), ListOutcome{});
  EXPECT_TRUE(std::filesystem::is_directory(home_.owlery()));
}

TEST_F(List, PerchesComeInByteOrderAndFilesAreNoPerches) {
  for (const char* id : {"alpha", "agent2", "Zed", "agent10"}) {
    make_perch(perch(id), std::nullopt, true);
  }
  testing::write_file(home_.owlery() / ".registry", "");
  testing::write_file(home_.owlery() / "a-file", "");
  const ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(ids(outcome.online), (std::vector<std::string>{"Zed", "agent10", "agent2", "alpha"}));
  EXPECT_TRUE(outcome.offline.empty());
}

TEST_F(List, EachPerchIsJudgedByItsMarkerRecordAndProcesses) {
  const std::uint32_t alive = alive_.pid();
  const struct {
    const char* id;
    std::optional<std::string> record;
    bool ready;
  } perches[] = {
      {"no-record", std::nullopt, true},
      {"no-record-no-ready", std::nullopt, false},
      {"junk-record", "{not json", true},
      {"listener-alive", info_record("l", live_pid_, "listener"), true},
      {"listener-no-ready", info_record("l", live_pid_, "listener"), false},
      {"capsule-dead", info_record("c", dead_pid_, "capsule"), true},
      {"capsule-dead-parent-alive", info_record("c", dead_pid_, "capsule", alive), true},
      {"live-alive", info_record("v", live_pid_, "live"), true},
      {"live-text-pid", info_record("v", "\"1234\"", "live"), true},
      {"psyche", info_record("p", live_pid_, "psyche"), true},
      {"spine", info_record("s", live_pid_, "spine"), true},
      {"touch", info_record("t", live_pid_, "touch"), true},
      {"working", info_record("w", live_pid_, "working"), true},
  };
  for (const auto& p : perches) {
    make_perch(perch(p.id), p.record, p.ready);
  }
  const auto entry = [](const char* id, const char* state, bool online, bool is_live) {
    return ListEntry{id, 0, state, online, is_live};
  };

  EXPECT_EQ(list_result(false, false, false),
            (ListOutcome{{entry("capsule-dead-parent-alive", "capsule", true, false),
                          entry("junk-record", "unknown", true, false),
                          entry("listener-alive", "listener", true, false),
                          entry("live-alive", "live", true, true),
                          entry("live-text-pid", "live", true, true),
                          entry("no-record", "unknown", true, false)},
                         {entry("capsule-dead", "capsule", false, false),
                          entry("listener-no-ready", "listener", false, false)}}));

  const ListOutcome online_only = list_result(true, false, true);
  EXPECT_EQ(ids(online_only.online),
            (std::vector<std::string>{"capsule-dead-parent-alive", "junk-record", "listener-alive",
                                      "live-alive", "live-text-pid", "no-record", "psyche"}));
  EXPECT_TRUE(online_only.offline.empty());
  EXPECT_EQ(online_only.online[6], entry("psyche", "psyche", true, false));

  EXPECT_EQ(list_result(false, true, true),
            (ListOutcome{{entry("live-alive", "live", true, true),
                          entry("live-text-pid", "live", true, true)},
                         {}}));
}

TEST_F(List, PendingComesFromTheSpoolOfListedPerchesOnly) {
  make_perch(perch("busy"), std::nullopt, true);
  make_perch(perch("broken"), std::nullopt, true);
  make_perch(perch("hidden"), info_record("h", live_pid_, "working"), true);
  const std::filesystem::path owlery = owlery_dir();
  ASSERT_TRUE(queue_message(owlery, "busy", "a", "one").has_value());
  ASSERT_TRUE(queue_message(owlery, "busy", "a", "two").has_value());
  std::filesystem::create_directories(perch("broken") / "spool.db");  // cannot be opened

  const ListOutcome outcome = list_result(false, false, false);
  ASSERT_EQ(ids(outcome.online), (std::vector<std::string>{"broken", "busy"}));
  EXPECT_EQ(outcome.online[0].pending, 0U);
  EXPECT_EQ(outcome.online[1].pending, 2U);
  EXPECT_FALSE(std::filesystem::exists(perch("hidden") / "spool.db")) << "not listed, not opened";
}

// A folder whose name is valid but not an id (here a final dot, which Windows would drop) is
// still a perch with a spool of its own.
TEST_F(List, AFolderWhoseNameIsNoIdCountsItsOwnSpool) {
  const std::filesystem::path dotted = perch("dotted.");
  make_perch(dotted, std::nullopt, true);
  if (testing::folder_names(home_.owlery()) != std::vector<std::string>{"dotted."}) {
    GTEST_SKIP() << "folder names cannot end in a dot here";
  }
  auto spool = open_perch_spool(dotted);
  ASSERT_TRUE(spool.has_value());
  ASSERT_TRUE(db::execute(spool.value(),
                          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1)")
                  .has_value());
  const ListOutcome outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1U);
  EXPECT_EQ(outcome.online[0].pending, 1U);
}

// A folder whose name is not valid Unicode is reported with U+FFFD, but its spool is its own:
// no folder of the replaced name is made.
TEST_F(List, AFolderNamedInInvalidUnicodeKeepsItsOwnSpool) {
  const std::filesystem::path odd = home_.owlery() / std::string("odd\xFF");
  std::error_code error;
  std::filesystem::create_directories(odd, error);
  if (error || path_to_utf8_exact(odd.filename())) {
    GTEST_SKIP() << "file names here are always Unicode";
  }
  testing::write_file(odd / "ready", "");
  const ListOutcome outcome = list_result(false, false, false);
  ASSERT_EQ(outcome.online.size(), 1U);
  EXPECT_EQ(outcome.online[0].id, "odd\xEF\xBF\xBD");
  EXPECT_TRUE(std::filesystem::exists(odd / "spool.db"));
  EXPECT_EQ(testing::folder_names(home_.owlery()).size(), 1U);
}

}  // namespace
}  // namespace zun
