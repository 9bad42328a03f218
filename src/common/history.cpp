#include "common/history.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/environment.h"

namespace zun {
namespace {

// `at` is when the message was sent, `kept_at` when it entered the history: entries go by the
// second, so that the oldest entries are the first ones and a message that waited long is still
// kept. `upto` is the running total of the bodies' bytes through this entry: the entries that
// keep the newest kHistoryBytes are those whose total is above the newest total less that, found
// through an index without reading a body.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS history (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  at INTEGER NOT NULL,\n"
    "  kept_at INTEGER NOT NULL,\n"
    "  sent INTEGER NOT NULL,\n"
    "  other TEXT NOT NULL,\n"
    "  length INTEGER NOT NULL,\n"
    "  upto INTEGER NOT NULL,\n"
    "  body TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS history_kept_at ON history (kept_at);\n"
    "CREATE INDEX IF NOT EXISTS history_upto ON history (upto);";

constexpr std::string_view kHasHistory =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'history'";

constexpr std::string_view kRecordReceived =
    "INSERT INTO history (at, kept_at, sent, other, length, upto, body) SELECT created_at, ?3, 0, "
    "from_id, octet_length(body), COALESCE((SELECT MAX(upto) FROM history), 0) + "
    "octet_length(substr(body, 1, ?2)), substr(body, 1, ?2) FROM messages WHERE id = ?1 AND "
    "delivered = 0";

constexpr std::string_view kRecordSent =
    "INSERT INTO history (at, kept_at, sent, other, length, upto, body) VALUES (?1, ?5, 1, ?2, "
    "octet_length(?3), COALESCE((SELECT MAX(upto) FROM history), 0) + octet_length(substr(?3, 1, "
    "?4)), substr(?3, 1, ?4))";

// What is past the retention, and the oldest while too much is kept, each found through its index.
constexpr std::string_view kTrim =
    "DELETE FROM history WHERE kept_at < ?1 OR upto <= (SELECT MAX(upto) FROM history) - ?2";

constexpr std::string_view kSelect =
    "SELECT at, sent, other, body, length FROM history WHERE at >= ?1 AND (?2 = '' OR other = ?2) "
    "AND instr(body, ?3) > 0 ORDER BY at, id";

// The bodies' lengths are in the records' headers: no body is read.
constexpr std::string_view kBytes = "SELECT COALESCE(SUM(octet_length(body)), 0) FROM history";

db::DbResult<std::int64_t> read_number(const db::Row& row) {
  return row.get_i64(0);
}

db::DbResult<HistoryEntry> read_entry(const db::Row& row) {
  auto at = row.get_i64(0);
  auto sent = row.get_i64(1);
  auto other = row.get_text(2);
  auto body = row.get_text(3);
  auto length = row.get_i64(4);
  for (const db::DbError* error :
       {at.has_value() ? nullptr : &at.error(), sent.has_value() ? nullptr : &sent.error(),
        other.has_value() ? nullptr : &other.error(), body.has_value() ? nullptr : &body.error(),
        length.has_value() ? nullptr : &length.error()}) {
    if (error != nullptr) {
      return *error;
    }
  }
  return HistoryEntry{at.value(), sent.value() != 0 ? Direction::Sent : Direction::Received,
                      std::move(other).value(), std::move(body).value(), length.value()};
}

// Removes what is past the retention at `now`, and the oldest while too much is kept.
db::DbStatus trim(db::Connection& spool, std::int64_t days, std::int64_t now) {
  constexpr std::int64_t kDay = 86400;
  const std::array<db::Param, 2> limits = {
      days == 0 ? std::numeric_limits<std::int64_t>::max() : now - days * kDay, kHistoryBytes};
  if (auto trimmed = db::execute(spool, kTrim, limits); !trimmed.has_value()) {
    return trimmed.error();
  }
  return std::monostate{};
}

// Runs `write`, whose first statement is the first to touch the history; on a spool that has no
// history yet, that statement fails having done nothing, and the history is made and `write` run
// again. Making it only then keeps its schema statements off every write.
template <typename Write>
db::DbStatus with_history(db::Connection& spool, Write write) {
  db::DbStatus written = write();
  if (written.has_value()) {
    return written;
  }
  const auto tables = db::query_row(spool, kHasHistory, {}, read_number);
  if (!tables.has_value() || tables.value() != 0) {
    return written;
  }
  if (auto made = db::execute_batch(spool, kSchema); !made.has_value()) {
    return made.error();
  }
  return write();
}

}  // namespace

std::int64_t history_days() {
  constexpr std::int64_t kMostDays = 36500;
  const auto text = env_var("ZUN_HISTORY_DAYS");
  if (!text.has_value()) {
    return kHistoryDays;
  }
  const std::string& digits = text.value();
  std::int64_t days = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
  if (error != std::errc{} || end != digits.data() + digits.size() || days < 0 ||
      days > kMostDays) {
    return kHistoryDays;
  }
  return days;
}

db::DbStatus record_received(db::Connection& spool, std::span<const std::int64_t> ids,
                             std::int64_t now) {
  const std::int64_t days = history_days();
  // An id given twice is one message, entered once.
  std::vector<std::int64_t> unique(ids.begin(), ids.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  return with_history(spool, [&]() -> db::DbStatus {
    for (std::size_t i = 0; days > 0 && i < unique.size(); ++i) {
      const std::array<db::Param, 3> params = {unique[i], kHistoryBodyChars, now};
      if (auto entered = db::execute(spool, kRecordReceived, params); !entered.has_value()) {
        return entered.error();
      }
    }
    return trim(spool, days, now);
  });
}

db::DbStatus record_sent(db::Connection& spool, std::string_view target, std::string_view body,
                         std::int64_t sent_at, std::int64_t now) {
  auto transaction = db::Transaction::begin(spool);
  if (!transaction.has_value()) {
    return transaction.error();
  }
  const std::int64_t days = history_days();
  const auto entered = with_history(spool, [&]() -> db::DbStatus {
    if (days > 0) {
      const std::array<db::Param, 5> params = {sent_at, target, body, kHistoryBodyChars, now};
      if (auto inserted = db::execute(spool, kRecordSent, params); !inserted.has_value()) {
        return inserted.error();
      }
    }
    return trim(spool, days, now);
  });
  if (!entered.has_value()) {
    return entered.error();
  }
  return transaction.value().commit();
}

db::DbResult<std::vector<HistoryEntry>> read_history(db::Connection& spool,
                                                     const HistoryQuery& query) {
  const auto tables = db::query_row(spool, kHasHistory, {}, read_number);
  if (!tables.has_value()) {
    return tables.error();
  }
  std::vector<HistoryEntry> entries;
  if (tables.value() == 0) {
    return entries;
  }
  const std::array<db::Param, 3> params = {query.since, query.with, query.text};
  auto rows = db::query_rows(spool, kSelect, params, read_entry);
  if (!rows.has_value()) {
    return rows.error();
  }
  // An entry that cannot be read as text is passed over, as a pending message would be.
  while (auto entry = rows.value().next()) {
    if (entry->has_value()) {
      entries.push_back(std::move(*entry).value());
    } else if (entry->error().is<db::DbError::EngineError>()) {
      return entry->error();
    }
  }
  return entries;
}

db::DbResult<std::int64_t> history_bytes(db::Connection& spool) {
  auto tables = db::query_row(spool, kHasHistory, {}, read_number);
  if (!tables.has_value() || tables.value() == 0) {
    return tables;
  }
  return db::query_row(spool, kBytes, {}, read_number);
}

}  // namespace zun
