// An owl's message history: what it received and what it sent, kept in a table of its own in
// its spool, apart from the messages, so that neither the pending counts nor the spool's figures
// count it.
//
// A received message enters the history in the transaction that marks it delivered; a sent one
// when its sender records it. Every write also trims the history: entries that entered it longer
// ago than the retention go (`history_days`: ZUN_HISTORY_DAYS, a week by default; 0 keeps
// nothing), and the oldest go while the bodies kept hold more than `kHistoryBytes`. A body longer
// than `kHistoryBodyChars` characters is kept cut to that length, beside its whole length. Every
// call works on a spool that the caller opened (`open_spool`, `open_perch_spool`).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"

namespace zun {

inline constexpr std::int64_t kHistoryDays = 7;
inline constexpr std::int64_t kHistoryBytes = std::int64_t{4} * 1024 * 1024;
inline constexpr std::int64_t kHistoryBodyChars = std::int64_t{16} * 1024;

enum class Direction { Received, Sent };

struct HistoryEntry {
  std::int64_t at = 0;  // when the message was sent, in seconds since 1970
  Direction direction = Direction::Received;
  std::string other;        // the sender of a received message, the target of a sent one
  std::string body;         // at most kHistoryBodyChars characters
  std::int64_t length = 0;  // of the whole body, in bytes

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The retention in days: ZUN_HISTORY_DAYS when it is a whole number from 0 to 36500, otherwise
// kHistoryDays.
std::int64_t history_days();

// Enters the undelivered messages among `ids` as received, then trims; for the write transaction
// that marks them delivered, before it marks them.
db::DbStatus record_received(db::Connection& spool, std::span<const std::int64_t> ids,
                             std::int64_t now);

// Enters one message sent to `target` at `sent_at`, then trims as at `now`, in one write
// transaction.
db::DbStatus record_sent(db::Connection& spool, std::string_view target, std::string_view body,
                         std::int64_t sent_at, std::int64_t now);

struct HistoryQuery {
  std::int64_t since = 0;  // seconds since 1970: only what was sent then or later
  std::string with;        // only messages from or to this owl; empty: every owl
  std::string text;        // only bodies holding this text; empty: every body
};

// The entries that match, oldest first. A spool without a history has an empty one.
db::DbResult<std::vector<HistoryEntry>> read_history(db::Connection& spool,
                                                     const HistoryQuery& query);

// How many bytes of bodies the history keeps (0 without a history).
db::DbResult<std::int64_t> history_bytes(db::Connection& spool);

}  // namespace zun
