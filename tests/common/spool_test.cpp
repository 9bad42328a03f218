#include "common/spool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/owlery.h"
#include "common/path_text.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

using db::DbResult;
using db::Param;
using db::Row;

class Spool : public ::testing::Test {
 protected:
  // Runs SQL on the perch's spool through the layer, for fixtures and checks.
  db::Connection raw(const std::string& id) {
    return std::move(db::open(home_.owlery() / id / "spool.db")).value();
  }

  std::int64_t count(const std::string& id, const std::string& sql) {
    db::Connection c = raw(id);
    return db::query_row(c, sql, {}, [](const Row& r) { return r.get_i64(0); }).value();
  }

  void insert(const std::string& id, std::int64_t created, std::int64_t ttl, int delivered) {
    ASSERT_TRUE(open_spool(owlery_, id).has_value());
    db::Connection c = raw(id);
    const std::array<Param, 3> params = {created, ttl, std::int64_t{delivered}};
    ASSERT_TRUE(db::execute(c,
                            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                            "delivered) VALUES ('x', 'b', ?1, ?2, ?3)",
                            params)
                    .has_value());
  }

  testing::TempHome home_;
  std::filesystem::path owlery_ = owlery_dir();
};

TEST_F(Spool, FirstUseCreatesThePerchAndTheVerbatimSchema) {
  EXPECT_EQ(pending_count(owlery_, "agent1").value(), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.owlery() / "agent1" / "spool.db"));
  db::Connection c = raw("agent1");
  const auto sql = db::query_row(c, "SELECT sql FROM sqlite_master WHERE name = 'messages'", {},
                                 [](const Row& r) { return r.get_text(0); });
  // SQLite keeps the statement as written, less its IF NOT EXISTS.
  EXPECT_EQ(sql.value(),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  const auto mode =
      db::query_row(c, "PRAGMA journal_mode", {}, [](const Row& r) { return r.get_text(0); });
  EXPECT_EQ(mode.value(), "wal");
  EXPECT_EQ(pending_count(owlery_, "agent1").value(), 0) << "opening a current spool succeeds";
}

TEST_F(Spool, OldSpoolsGainTheMissingColumns) {
  const std::string old_columns =
      "id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
      "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0";
  const struct {
    const char* id;
    std::string columns;
  } cases[] = {
      {"lacks-both", old_columns},
      {"lacks-deferred", old_columns + ", delivered INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(home_.owlery() / c.id);
    {
      db::Connection old = raw(c.id);
      ASSERT_TRUE(db::execute_batch(old, "CREATE TABLE messages (" + c.columns +
                                             "); INSERT INTO messages (from_id, body, created_at) "
                                             "VALUES ('a', 'hi', 1), ('b', 'yo', 2)")
                      .has_value());
    }
    EXPECT_EQ(pending_count(owlery_, c.id).value(), 2) << c.id;
    ASSERT_TRUE(queue_message(owlery_, c.id, "s", "b").has_value()) << c.id;
    EXPECT_EQ(count(c.id, "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 3)
        << c.id;
  }
}

TEST_F(Spool, PendingCountHonoursDeliveryAndTheTtlBoundary) {
  const std::int64_t now = 1'700'000'000;
  insert("agent1", now - 1000, 0, 0);   // no lifetime: pending for ever
  insert("agent1", now - 1000, -5, 0);  // negative lifetime: the same
  insert("agent1", now - 60, 60, 0);    // outlives its lifetime exactly now: still counts
  insert("agent1", now - 61, 60, 0);    // one second past: expired
  insert("agent1", now, 0, 1);          // delivered
  EXPECT_EQ(pending_count_at(owlery_, "agent1", now).value(), 3);
  EXPECT_EQ(pending_count_at(owlery_, "agent1", now + 1).value(), 2);
  const SpoolStats stats = spool_stats(owlery_, "agent1").value();
  EXPECT_EQ(stats.message_count, 5);
  EXPECT_EQ(stats.body_length, 5);
}

TEST_F(Spool, QueueMessageAppendsRowsAndSetsTheMarker) {
  testing::write_file(home_.owlery() / "agent1" / ".has-messages", "stale content");
  ASSERT_TRUE(queue_message_at(owlery_, "agent1", "sender", "h\xC3\xA9llo", 1234).has_value());
  ASSERT_TRUE(queue_message(owlery_, "agent1", "other", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC")
                  .has_value());
  EXPECT_EQ(testing::slurp(home_.owlery() / "agent1" / ".has-messages"), "");

  db::Connection c = raw("agent1");
  struct Message {
    std::int64_t id;
    std::string from, body;
    std::int64_t created, ttl, delivered, deferred;
  };
  std::vector<Message> messages;
  auto rows = db::query_rows(c,
                             "SELECT id, from_id, body, created_at, ttl_seconds, delivered, "
                             "deferred FROM messages ORDER BY id",
                             {}, [](const Row& r) -> DbResult<Message> {
                               return Message{r.get_i64(0).value(),  r.get_text(1).value(),
                                              r.get_text(2).value(), r.get_i64(3).value(),
                                              r.get_i64(4).value(),  r.get_i64(5).value(),
                                              r.get_i64(6).value()};
                             });
  while (auto m = rows.value().next()) {
    messages.push_back(m->value());
  }
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_LT(messages[0].id, messages[1].id);
  EXPECT_EQ(messages[0].from, "sender");
  EXPECT_EQ(messages[0].body, "h\xC3\xA9llo");
  EXPECT_EQ(messages[0].created, 1234);
  EXPECT_GT(messages[1].created, 1'600'000'000);
  for (const Message& m : messages) {
    EXPECT_EQ(m.ttl, 0);
    EXPECT_EQ(m.delivered, 0);
    EXPECT_EQ(m.deferred, 0);
  }
  // Characters, not bytes: "héllo" is 5 and "€€€" is 3.
  EXPECT_EQ(spool_stats(owlery_, "agent1").value().body_length, 8);
}

TEST_F(Spool, EmptySpoolStatsAreZero) {
  const SpoolStats stats = spool_stats(owlery_, "fresh").value();
  EXPECT_EQ(stats.message_count, 0);
  EXPECT_EQ(stats.body_length, 0);
}

TEST_F(Spool, BadBodiesAreRefusedOrKeptWhole) {
  const auto refused = queue_message(owlery_, "agent1", "s", "bad\xFF");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<db::DbError::BadUtf8>());
  EXPECT_FALSE(std::filesystem::exists(home_.owlery() / "agent1" / ".has-messages"));
  ASSERT_TRUE(queue_message(owlery_, "agent1", "s", std::string("a\0b", 3)).has_value());
  EXPECT_EQ(count("agent1", "SELECT COUNT(*) FROM messages WHERE body = CAST(x'610062' AS TEXT)"),
            1);
}

TEST_F(Spool, UnopenableSpoolsReturnTheErrorAndLeaveNoMarker) {
  testing::write_file(home_.owlery() / "junk" / "spool.db", std::string(4096, 'x'));
  const auto queued = queue_message(owlery_, "junk", "s", "hello");
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(db::to_string(queued.error()), "file is not a database");
  EXPECT_FALSE(std::filesystem::exists(home_.owlery() / "junk" / ".has-messages"));
  EXPECT_FALSE(pending_count(owlery_, "junk").has_value());
  EXPECT_FALSE(spool_stats(owlery_, "junk").has_value());

  // A file where the perch folder should be.
  testing::write_file(home_.owlery() / "plain", "x");
  const auto in_file = pending_count(owlery_, "plain");
  ASSERT_FALSE(in_file.has_value());
  EXPECT_EQ(db::to_string(in_file.error()).rfind("unable to open database file: ", 0), 0U);

  // A perch folder that cannot be made: the owlery is below a regular file.
  const auto no_folder = pending_count(home_.owlery() / "plain", "agent1");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().is<db::DbError::ForeignError>())
      << db::to_string(no_folder.error());
}

TEST_F(Spool, IdsThatNameNoPerchAreRefusedBeforeAnythingIsTouched) {
  testing::write_file(home_.root() / "canary", "alive");
  for (const std::string id : {"..", "../escape", "a/b", "a\\b", "C:x", "", "."}) {
    EXPECT_FALSE(open_spool(owlery_, id).has_value()) << id;
    EXPECT_FALSE(pending_count(owlery_, id).has_value()) << id;
    EXPECT_FALSE(queue_message(owlery_, id, "s", "b").has_value()) << id;
    EXPECT_FALSE(spool_stats(owlery_, id).has_value()) << id;
    mark_has_messages(id);
  }
  std::set<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.root())) {
    found.insert(e.path());
  }
  EXPECT_EQ(found, (std::set<std::filesystem::path>{home_.root() / "canary", home_.home(),
                                                    home_.owlery()}));
  EXPECT_EQ(testing::slurp(home_.root() / "canary"), "alive");
}

TEST_F(Spool, TheMarkerNeedsThePerchFolder) {
  mark_has_messages("no-perch");
  EXPECT_FALSE(std::filesystem::exists(home_.owlery() / "no-perch"));
  std::filesystem::create_directories(home_.owlery() / "agent1");
  mark_has_messages("agent1");
  EXPECT_EQ(testing::slurp(home_.owlery() / "agent1" / ".has-messages"), "");
}

TEST(Clock, BeforeTheEpochIsAFatalStopSayingHowFar) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + std::chrono::milliseconds(90'900)), 90);
  const struct {
    system_clock::duration before;
    std::string cause;
  } cases[] = {
      {std::chrono::seconds(2), "2s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::milliseconds(250), "250ms"},
      {std::chrono::seconds(315'360'000), "315360000s"},
      {std::chrono::microseconds(3), "3\xC2\xB5s"},
  };
  for (const auto& c : cases) {
    try {
      unix_seconds(system_clock::time_point{} - c.before);
      ADD_FAILURE() << "no fatal stop for " << c.cause;
    } catch (const FatalStop& stop) {
      EXPECT_EQ(std::string(stop.what()),
                "System clock before UNIX epoch: SystemTimeError(" + c.cause + ")");
    }
  }
}

TEST_F(Spool, ConcurrentWritersLandEveryMessageExactlyOnce) {
  constexpr int kWriters = 4;
  constexpr int kEach = 250;
  ASSERT_TRUE(open_spool(owlery_, "target").has_value());
  std::atomic<bool> done{false};
  std::atomic<int> reader_failures{0};
  std::thread reader([&] {
    while (!done) {
      if (!pending_count(owlery_, "target").has_value()) {
        ++reader_failures;
      }
    }
  });
  {
    std::vector<std::unique_ptr<testing::ChildProcess>> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(std::make_unique<testing::ChildProcess>(
          "zun_test_spool_writer",
          std::vector<std::string>{path_to_utf8(owlery_), "target", "w" + std::to_string(w),
                                   std::to_string(kEach)}));
    }
    for (auto& writer : writers) {
      EXPECT_EQ(writer->wait(), 0);
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(reader_failures, 0);

  db::Connection c = raw("target");
  std::multiset<std::string> bodies;
  auto rows = db::query_rows(c, "SELECT body FROM messages", {},
                             [](const Row& r) { return r.get_text(0); });
  while (auto body = rows.value().next()) {
    bodies.insert(body->value());
  }
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(bodies.count("w" + std::to_string(w) + "-" + std::to_string(i)), 1U);
    }
  }
  EXPECT_EQ(pending_count(owlery_, "target").value(), kWriters * kEach);
}

// The first open of a spool switches it to write-ahead logging, a step that SQLite does not wait
// for when another connection holds a lock. Writers whose first call meets a writer on a fresh
// spool must wait for it instead of losing their messages.
TEST_F(Spool, WritersMeetingALockOnAFreshSpoolLoseNothing) {
  constexpr int kWriters = 3;
  constexpr int kEach = 3;
  const std::filesystem::path gate = home_.root() / "gate";
  std::filesystem::create_directories(home_.owlery() / "fresh");
  db::Connection holder = raw("fresh");  // a new spool, not yet switched
  ASSERT_TRUE(db::execute_batch(holder, "BEGIN IMMEDIATE").has_value());
  std::vector<std::unique_ptr<testing::ChildProcess>> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<testing::ChildProcess>(
        "zun_test_spool_writer",
        std::vector<std::string>{path_to_utf8(owlery_), "fresh", "w" + std::to_string(w),
                                 std::to_string(kEach), path_to_utf8(gate)}));
  }
  // Every writer is waiting at the gate before it opens, and the lock is held well past it.
  for (int w = 0; w < kWriters; ++w) {
    std::filesystem::path arrived = gate;
    arrived += ".w" + std::to_string(w);
    for (int tries = 0; !std::filesystem::exists(arrived) && tries < 3000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(arrived));
  }
  testing::write_file(gate, "");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(db::execute_batch(holder, "COMMIT").has_value());
  for (auto& writer : writers) {
    EXPECT_EQ(writer->wait(), 0);
  }
  EXPECT_EQ(count("fresh", "SELECT COUNT(*) FROM messages"), kWriters * kEach);
}

// Connections allow URI names; a relative home that begins with "file:" must still be a path,
// with an id's percent escapes left as they are.
TEST(SpoolPaths, AHomeThatLooksLikeAUriStaysAPath) {
  const testing::TempDir dir;
  struct CurrentDir {
    std::filesystem::path saved = std::filesystem::current_path();
    ~CurrentDir() { std::filesystem::current_path(saved); }
  } restore;
  std::filesystem::current_path(dir.path());
  const testing::ScopedEnv home("ZUN_HOME", "file:h");
  std::error_code error;
  std::filesystem::create_directories(dir.path() / "file:h" / "owlery", error);
  if (error) {
    GTEST_SKIP() << "no folder can be named file:h here";
  }
  const std::string id = "%2E%2E%2F%2E%2E%2Foutside";
  ASSERT_TRUE(queue_message(owlery_dir(), id, "from", "body").has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "file:h" / "owlery" / id / "spool.db"));
  EXPECT_EQ(pending_count(owlery_dir(), id).value(), 1);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "file:h") << "nothing but the home";
  }
}

}  // namespace
}  // namespace zun
