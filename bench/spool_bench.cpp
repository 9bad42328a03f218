// The spool's calls beside a baseline that does the least SQLite work for the same effect
// through the C API directly: a bare open, the same two pragmas and the same single statement
// (and, for queue_message, the same marker file). Each call opens and closes its own
// connection, as the spool's contract asks; the ratio shows what our layer adds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>  // benchmarks are native builds only

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/spool.h"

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

}  // namespace
