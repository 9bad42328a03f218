#include "common/spool_consumer.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>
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

TEST_F(SpoolConsumer, PeekShowsPendingMessagesOldestFirstAndTakeMarksThemOnce) {
  queue("b", "first", kNow - 10);
  queue("", "second");
  run("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('c', 'expired', " +
      std::to_string(kNow - 100) + ", 10)");
  run("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('c', 'lives', " +
      std::to_string(kNow - 10) + ", 10)");
  run("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('c', 'done', 1, 1)");
  queue("d", "line one\nline two");

  db::Connection c = spool();
  const auto peeked = read_pending(c, kNow, SpoolRead::Peek);
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(bodies(peeked.value()),
            (std::vector<std::string>{"first", "second", "lives", "line one\nline two"}));
  EXPECT_EQ(peeked.value().front(), (SpoolMessage{1, "b", "first", kNow - 10}));
  EXPECT_EQ(pending_count_at(owlery_, "a", kNow).value(), 4);

  const auto oldest = read_pending(c, kNow, SpoolRead::Take, 1);
  EXPECT_EQ(bodies(oldest.value()), std::vector<std::string>{"first"});
  const auto rest = read_pending(c, kNow, SpoolRead::Take);
  EXPECT_EQ(bodies(rest.value()),
            (std::vector<std::string>{"second", "lives", "line one\nline two"}));
  EXPECT_TRUE(read_pending(c, kNow, SpoolRead::Take).value().empty());
  EXPECT_EQ(pending_count_at(owlery_, "a", kNow).value(), 0);

  // A consumer that could not pass a message on gives it back.
  ASSERT_TRUE(return_message(c, oldest.value().front().id).has_value());
  EXPECT_EQ(bodies(read_pending(c, kNow, SpoolRead::Peek).value()),
            std::vector<std::string>{"first"});
}

TEST_F(SpoolConsumer, UnreadableRowsAreSkippedAndStayPending) {
  queue("b", "before");
  run("INSERT INTO messages (from_id, body, created_at) VALUES ('b', x'00ff', " +
      std::to_string(kNow) + ")");
  run("INSERT INTO messages (from_id, body, created_at) VALUES ('b', CAST(x'c328' AS TEXT), " +
      std::to_string(kNow) + ")");
  queue("b", "after");
  db::Connection c = spool();
  EXPECT_EQ(bodies(read_pending(c, kNow, SpoolRead::Peek).value()),
            (std::vector<std::string>{"before", "after"}));
  // One at a time, as a listener takes them: the unreadable rows do not hide the one after them.
  EXPECT_EQ(bodies(read_pending(c, kNow, SpoolRead::Take, 1).value()),
            std::vector<std::string>{"before"});
  EXPECT_EQ(bodies(read_pending(c, kNow, SpoolRead::Take, 1).value()),
            std::vector<std::string>{"after"});
  EXPECT_TRUE(read_pending(c, kNow, SpoolRead::Take, 1).value().empty());
  EXPECT_EQ(pending_count_at(owlery_, "a", kNow).value(), 2);
}

TEST_F(SpoolConsumer, ConsumersTakingAtOnceNeverShareAMessage) {
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    queue("b", std::to_string(i));
  }
  std::mutex mutex;
  std::vector<std::string> taken;
  std::vector<std::thread> consumers;
  consumers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    consumers.emplace_back([&] {
      auto c = open_spool(owlery_, "a");
      ASSERT_TRUE(c.has_value());
      for (;;) {
        auto batch = read_pending(c.value(), kNow, SpoolRead::Take, 3);
        ASSERT_TRUE(batch.has_value()) << db::to_string(batch.error());
        if (batch.value().empty()) {
          return;
        }
        const std::lock_guard lock(mutex);
        for (const SpoolMessage& m : batch.value()) {
          taken.push_back(m.body);
        }
      }
    });
  }
  for (std::thread& consumer : consumers) {
    consumer.join();
  }
  EXPECT_EQ(taken.size(), std::size_t{kMessages});
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), std::size_t{kMessages});
}

}  // namespace
}  // namespace zun
