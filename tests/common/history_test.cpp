#include "common/history.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/owlery.h"
#include "common/spool.h"
#include "common/spool_consumer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

constexpr std::int64_t kDay = 86400;

class History : public ::testing::Test {
 protected:
  // Marking delivered trims by the clock, so the times are the clock's, read once.
  static std::int64_t now() {
    static const std::int64_t at = unix_seconds_now();
    return at;
  }

  db::Connection spool() { return std::move(open_spool(owlery_, "a")).value(); }

  // Queues a message for a from `from`, sent at `at`, and marks it delivered.
  void receive(const std::string& from, const std::string& body, std::int64_t at = now()) {
    ASSERT_TRUE(queue_message_at(owlery_, "a", from, body, at).has_value());
    db::Connection connection = spool();
    const std::vector<SpoolMessage> pending = read_pending(connection, at).value();
    ASSERT_FALSE(pending.empty());
    const std::array<std::int64_t, 1> id = {pending.back().id};
    ASSERT_EQ(mark_delivered(connection, id).value(), 1);
  }

  void send(const std::string& to, const std::string& body, std::int64_t at = now()) {
    db::Connection connection = spool();
    ASSERT_TRUE(record_sent(connection, to, body, at, at).has_value());
  }

  std::vector<HistoryEntry> history(const HistoryQuery& query = {}) {
    db::Connection connection = spool();
    return read_history(connection, query).value();
  }

  static std::vector<std::string> bodies(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> found;
    found.reserve(entries.size());
    for (const HistoryEntry& entry : entries) {
      found.push_back(entry.body);
    }
    return found;
  }

  testing::TempHome home_;
  testing::ScopedEnv days_{"ZUN_HISTORY_DAYS", std::nullopt};
  std::filesystem::path owlery_ = owlery_dir();
};

// What was received and what was sent come back oldest first, by the time each was sent, and
// each filter narrows them; nothing of it counts as a message of the spool.
TEST_F(History, KeepsBothDirectionsOldestFirstApartFromTheMessages) {
  EXPECT_TRUE(history().empty()) << "a spool without a history has an empty one";
  receive("b", "hello a", now() - 60);
  send("b", "hello b", now() - 30);
  send("c", "hi c, about the tests", now() - 20);
  receive("c", "the tests pass", now() - 10);
  EXPECT_EQ(history(), (std::vector<HistoryEntry>{
                           {now() - 60, Direction::Received, "b", "hello a", 7},
                           {now() - 30, Direction::Sent, "b", "hello b", 7},
                           {now() - 20, Direction::Sent, "c", "hi c, about the tests", 21},
                           {now() - 10, Direction::Received, "c", "the tests pass", 14},
                       }));

  struct Case {
    HistoryQuery query;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {{.with = "c"}, {"hi c, about the tests", "the tests pass"}},
      {{.since = now() - 30}, {"hello b", "hi c, about the tests", "the tests pass"}},
      {{.text = "tests"}, {"hi c, about the tests", "the tests pass"}},
      {{.text = "Tests"}, {}},
      {{.text = "%"}, {}},
      {{.since = now() - 30, .with = "b", .text = "hello"}, {"hello b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bodies(history(c.query)), c.bodies) << c.query.with << " " << c.query.text;
  }

  EXPECT_EQ(pending_count_at(owlery_, "a", now()).value(), 0);
  const SpoolStats stats = spool_stats(owlery_, "a").value();
  EXPECT_EQ(stats.message_count, 2) << "the two delivered messages, not the history";
  EXPECT_EQ(stats.body_length, 21);
}

// A message enters the history once, when it is marked; marking it again adds nothing.
TEST_F(History, AMessageEntersOnceWhenItIsMarkedDelivered) {
  ASSERT_TRUE(queue_message_at(owlery_, "a", "b", "one", now()).has_value());
  db::Connection connection = spool();
  EXPECT_TRUE(history().empty()) << "a pending message is not history yet";
  const std::array<std::int64_t, 2> ids = {1, 1};
  ASSERT_EQ(mark_delivered(connection, ids).value(), 1);
  ASSERT_EQ(mark_delivered(connection, ids).value(), 0);
  EXPECT_EQ(bodies(history()), std::vector<std::string>{"one"});
}

// Each write drops what is older than the retention, which ZUN_HISTORY_DAYS sets; 0 keeps none.
TEST_F(History, EachWriteDropsWhatIsPastTheRetention) {
  send("b", "nine days ago", now() - 9 * kDay);
  send("b", "six days ago", now() - 6 * kDay);
  send("b", "now", now());
  EXPECT_EQ(bodies(history()), (std::vector<std::string>{"six days ago", "now"}));
  {
    const testing::ScopedEnv days("ZUN_HISTORY_DAYS", "2");
    receive("c", "later", now() + 1);
  }
  EXPECT_EQ(bodies(history()), (std::vector<std::string>{"now", "later"}));
  {
    const testing::ScopedEnv days("ZUN_HISTORY_DAYS", "0");
    send("b", "not kept", now() + 2);
  }
  EXPECT_TRUE(history().empty());
}

// The retention counts from when a message entered the history: one that waited nine days for its
// owl is kept once it is delivered.
TEST_F(History, AMessageThatWaitedLongIsKept) {
  receive("b", "nine days late", now() - 9 * kDay);
  const std::vector<HistoryEntry> entries = history();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].at, now() - 9 * kDay) << "shown with the time it was sent";
}

// The history is a record for people: a history that cannot be written never keeps a message
// from being marked delivered.
TEST_F(History, AHistoryThatCannotBeWrittenDoesNotStopMarking) {
  {
    db::Connection connection = spool();
    ASSERT_TRUE(db::execute_batch(connection, "CREATE TABLE history (unexpected)").has_value());
  }
  ASSERT_TRUE(queue_message_at(owlery_, "a", "b", "one", now()).has_value());
  db::Connection connection = spool();
  const std::array<std::int64_t, 1> id = {1};
  const db::DbResult<std::int64_t> marked = mark_delivered(connection, id);
  ASSERT_TRUE(marked.has_value()) << db::to_string(marked.error());
  EXPECT_EQ(marked.value(), 1);
  EXPECT_EQ(pending_count(owlery_, "a").value(), 0);
}

TEST(HistoryDays, TakesAWholeNumberOfDaysOrKeepsAWeek) {
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {std::nullopt, 7}, {"0", 0}, {"30", 30}, {"36500", 36500}, {"36501", 7},
      {"-1", 7},         {"", 7},  {"1.5", 7}, {"3d", 7},        {" 3", 7},
  };
  for (const auto& [text, days] : cases) {
    const testing::ScopedEnv env("ZUN_HISTORY_DAYS", text);
    EXPECT_EQ(history_days(), days) << text.value_or("(unset)");
  }
}

// A long body is kept cut, with its whole length; the oldest entries go once the bodies kept pass
// the limit, the newest stay.
TEST_F(History, KeepsAFewMegabytesAtMost) {
  const std::string longest(kHistoryBodyChars, 'x');
  send("b", longest + "yz", now());
  const std::vector<HistoryEntry> cut = history();
  ASSERT_EQ(cut.size(), 1U);
  EXPECT_EQ(cut[0].body, longest);
  EXPECT_EQ(cut[0].length, kHistoryBodyChars + 2);

  // Characters, not bytes, are cut: a multi-byte character stays whole.
  std::string accented(kHistoryBodyChars - 1, 'x');
  accented += "\xC3\xA9";
  send("b", accented + "\xC3\xA9", now());
  EXPECT_EQ(history().back().body, accented);

  const std::int64_t entries = kHistoryBytes / kHistoryBodyChars + 8;
  for (std::int64_t i = 0; i < entries; ++i) {
    send("b", std::to_string(i) + longest, now());
  }
  const std::vector<HistoryEntry> all = history();
  std::int64_t kept = 0;
  for (const HistoryEntry& entry : all) {
    kept += std::ssize(entry.body);
  }
  EXPECT_LE(kept, kHistoryBytes + kHistoryBodyChars * 4);
  EXPECT_GT(kept, kHistoryBytes - kHistoryBodyChars * 4);
  db::Connection connection = spool();
  EXPECT_EQ(history_bytes(connection).value(), kept);
  EXPECT_LT(std::ssize(all), entries);
  EXPECT_EQ(all.back().body, (std::to_string(entries - 1) + longest).substr(0, kHistoryBodyChars));
}

}  // namespace
}  // namespace zun
