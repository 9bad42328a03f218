// The spool's calls beside a baseline that does the least SQLite work for the same effect
// through the C API directly: a bare open, the same two pragmas and the same single statement
// (and, for queue_message, the same marker file). Each call opens and closes its own
// connection, as the spool's contract asks; the ratio shows what our layer adds. Marking a
// message delivered, which also enters it into the owl's history, stands beside the same
// transaction without the history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>  // benchmarks are native builds only

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/history.h"
#include "common/spool.h"
#include "common/spool_consumer.h"

namespace {

// An owlery below the temporary folder, holding perch "agent1" with a spool of 50 messages.
struct Owlery {
  Owlery() {
    root = std::filesystem::temp_directory_path() /
           ("zun-bench-" + std::to_string(std::random_device{}()));
    owlery = root / "owlery";
    std::filesystem::create_directories(owlery);
    setenv("ZUN_HOME", root.c_str(), 1);
    for (int i = 0; i < 50; ++i) {
      (void)zun::queue_message(owlery, "agent1", "seed", "message " + std::to_string(i));
    }
    spool = (owlery / "agent1" / "spool.db").string();
  }
  ~Owlery() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
  std::filesystem::path root;
  std::filesystem::path owlery;
  std::string spool;
};

const Owlery& owlery() {
  static const Owlery instance;
  return instance;
}

// The baseline's connection: open with the same flags, the same pragmas.
sqlite3* baseline_open(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode='WAL'", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
  return db;
}

void BM_OpenSpool(benchmark::State& state) {
  const Owlery& o = owlery();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zun::open_spool(o.owlery, "agent1"));
  }
}
BENCHMARK(BM_OpenSpool);

void BM_BaselineOpen(benchmark::State& state) {
  const Owlery& o = owlery();
  for (auto _ : state) {
    sqlite3_close(baseline_open(o.spool));
  }
}
BENCHMARK(BM_BaselineOpen);

void BM_PendingCount(benchmark::State& state) {
  const Owlery& o = owlery();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zun::pending_count_at(o.owlery, "agent1", 1'700'000'000));
  }
}
BENCHMARK(BM_PendingCount);

void BM_BaselinePendingCount(benchmark::State& state) {
  const Owlery& o = owlery();
  for (auto _ : state) {
    sqlite3* db = baseline_open(o.spool);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 "
                       "OR created_at + ttl_seconds >= ?1)",
                       -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, 1'700'000'000);
    sqlite3_step(statement);
    benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_BaselinePendingCount);

void BM_QueueMessage(benchmark::State& state) {
  const Owlery& o = owlery();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zun::queue_message_at(o.owlery, "queue", "sender",
                                                   "a message of typical length", 1'700'000'000));
  }
}
BENCHMARK(BM_QueueMessage);

void BM_BaselineQueueMessage(benchmark::State& state) {
  const Owlery& o = owlery();
  (void)zun::open_spool(o.owlery, "baseline-queue");
  const std::string path = (o.owlery / "baseline-queue" / "spool.db").string();
  const std::filesystem::path marker = o.owlery / "baseline-queue" / ".has-messages";
  for (auto _ : state) {
    sqlite3* db = baseline_open(path);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                       "VALUES (?1, ?2, ?3, ?4, 0)",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, "sender", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, "a message of typical length", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, 1'700'000'000);
    sqlite3_bind_int64(statement, 4, 0);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    std::ofstream(marker, std::ios::binary | std::ios::trunc).close();
  }
}
BENCHMARK(BM_BaselineQueueMessage);

// One message received and marked delivered on an open spool whose history holds `history`
// entries; the connection stays open, as a listener's does.
void BM_MarkDelivered(benchmark::State& state) {
  const Owlery& o = owlery();
  const std::string id = "mark" + std::to_string(state.range(0));
  zun::db::Connection spool = std::move(zun::open_spool(o.owlery, id)).value();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    (void)zun::record_sent(spool, "b", "a message of typical length", now, now);
  }
  const std::array<zun::NewMessage, 1> message = {{{"sender", "a message of typical length"}}};
  for (auto _ : state) {
    const auto ids = zun::insert_messages(spool, message, now).value();
    benchmark::DoNotOptimize(zun::mark_delivered(spool, ids));
  }
}
BENCHMARK(BM_MarkDelivered)->Arg(0)->Arg(10'000);

// The same insert, then the marking transaction as it is without a history: the update and the
// trim of the delivered rows.
void BM_BaselineMarkDelivered(benchmark::State& state) {
  const Owlery& o = owlery();
  zun::db::Connection spool = std::move(zun::open_spool(o.owlery, "baseline-mark")).value();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::array<zun::NewMessage, 1> message = {{{"sender", "a message of typical length"}}};
  sqlite3* db = spool.handle();
  for (auto _ : state) {
    const auto ids = zun::insert_messages(spool, message, now).value();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0", -1,
                       &update, nullptr);
    sqlite3_bind_int64(update, 1, ids.front());
    sqlite3_step(update);
    sqlite3_finalize(update);
    sqlite3_stmt* trim = nullptr;
    sqlite3_prepare_v2(db,
                       "DELETE FROM messages WHERE delivered != 0 AND id < (SELECT id FROM "
                       "messages WHERE delivered != 0 AND id <= ?2 ORDER BY id DESC LIMIT 1 "
                       "OFFSET ?1)",
                       -1, &trim, nullptr);
    sqlite3_bind_int64(trim, 1, zun::kDeliveredHistory - 1);
    sqlite3_bind_int64(trim, 2, ids.front());
    sqlite3_step(trim);
    sqlite3_finalize(trim);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
}
BENCHMARK(BM_BaselineMarkDelivered);

}  // namespace
