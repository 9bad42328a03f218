#include "common/spool_consumer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/owlery.h"
#include "common/spool.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

class SpoolConsumer : public ::testing::Test {
 protected:
  db::Connection spool() { return std::move(open_spool(owlery_, "a")).value(); }

  void queue(const std::string& from, const std::string& body, std::int64_t at = kNow) {
    ASSERT_TRUE(queue_message_at(owlery_, "a", from, body, at).has_value());
  }

  void run(const std::string& sql) {
    db::Connection c = spool();
    ASSERT_TRUE(db::execute_batch(c, sql).has_value()) << sql;
  }

  static std::vector<std::string> bodies(const std::vector<SpoolMessage>& messages) {
    std::vector<std::string> found;
    found.reserve(messages.size());
    for (const SpoolMessage& m : messages) {
      found.push_back(m.body);
    }
    return found;
  }

  testing::TempHome home_;
  std::filesystem::path owlery_ = owlery_dir();
};

TEST_F(SpoolConsumer, PendingMessagesComeOldestFirstAndStayUntilMarked) {
  queue("b", "first", kNow - 10);
  queue("", "second");
  run("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('c', 'expired', " +
      std::to_string(kNow - 100) + ", 10)");
  run("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('c', 'lives', " +
      std::to_string(kNow - 10) + ", 10)");
  run("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('c', 'done', 1, 1)");
  queue("d", "line one\nline two");

  db::Connection c = spool();
  const auto pending = read_pending(c, kNow);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(bodies(pending.value()),
            (std::vector<std::string>{"first", "second", "lives", "line one\nline two"}));
  EXPECT_EQ(pending.value().front(), (SpoolMessage{1, "b", "first", kNow - 10}));
  // Reading changes nothing.
  EXPECT_EQ(bodies(read_pending(c, kNow).value()), bodies(pending.value()));
  EXPECT_EQ(bodies(read_pending(c, kNow, 0, 1).value()), std::vector<std::string>{"first"});
  EXPECT_EQ(bodies(read_pending(c, kNow, 2, 2).value()),
            (std::vector<std::string>{"lives", "line one\nline two"}));

  // Marking counts only what was pending: an id marked twice, a delivered one, an unknown one.
  const std::array<std::int64_t, 5> ids = {1, 2, 2, 5, 99};
  EXPECT_EQ(mark_delivered(c, ids).value(), 2);
  EXPECT_EQ(bodies(read_pending(c, kNow).value()),
            (std::vector<std::string>{"lives", "line one\nline two"}));
  EXPECT_EQ(pending_count_at(owlery_, "a", kNow).value(), 2);
  EXPECT_EQ(mark_delivered(c, {}).value(), 0);
}

TEST_F(SpoolConsumer, InsertedMessagesShareOneTransactionAndComeBackInOrder) {
  db::Connection c = spool();
  const std::array<NewMessage, 3> messages = {NewMessage{"b", "one"}, NewMessage{"", "two"},
                                              NewMessage{"c", std::string_view("n\0ul", 4)}};
  const auto ids = insert_messages(c, messages, kNow);
  ASSERT_TRUE(ids.has_value()) << db::to_string(ids.error());
  EXPECT_EQ(ids.value(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(
      read_pending(c, kNow).value(),
      (std::vector<SpoolMessage>{
          {1, "b", "one", kNow}, {2, "", "two", kNow}, {3, "c", std::string("n\0ul", 4), kNow}}));
  // A message that cannot be stored keeps the others of its transaction out too.
  const std::array<NewMessage, 2> broken = {NewMessage{"b", "fine"},
                                            NewMessage{"b", "\xff not utf-8"}};
  EXPECT_FALSE(insert_messages(c, broken, kNow).has_value());
  EXPECT_EQ(read_pending(c, kNow).value().size(), 3U);
  EXPECT_FALSE(std::filesystem::exists(owlery_ / "a" / ".has-messages")) << "no marker";
}

TEST_F(SpoolConsumer, UnreadableRowsAreSkippedAndStayPending) {
  queue("b", "before");
  run("INSERT INTO messages (from_id, body, created_at) VALUES ('b', x'00ff', " +
      std::to_string(kNow) + ")");
  run("INSERT INTO messages (from_id, body, created_at) VALUES ('b', CAST(x'c328' AS TEXT), " +
      std::to_string(kNow) + ")");
  queue("b", "after");
  db::Connection c = spool();
  EXPECT_EQ(bodies(read_pending(c, kNow).value()), (std::vector<std::string>{"before", "after"}));
  // One at a time, as a listener reads them: the unreadable rows do not hide the one after them.
  const auto first = read_pending(c, kNow, 0, 1).value();
  EXPECT_EQ(bodies(first), std::vector<std::string>{"before"});
  const auto second = read_pending(c, kNow, first.front().id, 1).value();
  EXPECT_EQ(bodies(second), std::vector<std::string>{"after"});
  EXPECT_TRUE(read_pending(c, kNow, second.front().id, 1).value().empty());
  const std::array<std::int64_t, 2> shown = {first.front().id, second.front().id};
  EXPECT_EQ(mark_delivered(c, shown).value(), 2);
  EXPECT_EQ(pending_count_at(owlery_, "a", kNow).value(), 2);
}

// An owl that reads its mail keeps a small spool: marking deletes all but the newest delivered
// rows, and never a pending one.
TEST_F(SpoolConsumer, MarkingKeepsOnlyTheNewestDeliveredHistory) {
  constexpr int kMessages = 130;
  for (int i = 0; i < kMessages; ++i) {
    queue("b", std::to_string(i));
  }
  db::Connection c = spool();
  for (std::int64_t id = 1; id <= 120; id += 10) {
    std::vector<std::int64_t> batch;
    for (std::int64_t k = id; k < id + 10; ++k) {
      batch.push_back(k);
    }
    ASSERT_EQ(mark_delivered(c, batch).value(), 10);
  }
  const auto stats = spool_stats(owlery_, "a");
  EXPECT_EQ(stats.value().message_count, kDeliveredHistory + 10);
  EXPECT_EQ(pending_count_at(owlery_, "a", kNow).value(), 10);
  EXPECT_EQ(bodies(read_pending(c, kNow, 0, 1).value()), std::vector<std::string>{"120"});
  const auto oldest_kept = db::query_row(c, "SELECT MIN(id) FROM messages", {},
                                         [](const db::Row& row) { return row.get_i64(0); });
  EXPECT_EQ(oldest_kept.value(), 121 - kDeliveredHistory);
}

}  // namespace
}  // namespace zun
