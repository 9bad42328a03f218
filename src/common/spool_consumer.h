// The spool's consumer side: reading the messages that wait for an owl and marking them
// delivered, for zun's own listener and inbox.
//
// Pending means what the spool's count means: undelivered, and without a lifetime or not past
// it. Messages come oldest first. Taking them marks them delivered in the same write transaction
// that reads them, so two consumers of one spool never both take a message. A row that cannot be
// read as text is skipped and stays pending. The calls work on a connection that the caller
// opened with `open_spool` or `open_perch_spool`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/db.h"

namespace zun {

struct SpoolMessage {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;  // seconds since 1970

  friend bool operator==(const SpoolMessage&, const SpoolMessage&) = default;
};

enum class SpoolRead { Peek, Take };

// Up to `limit` pending messages at `now` (0: all of them), oldest first.
db::DbResult<std::vector<SpoolMessage>> read_pending(db::Connection& spool, std::int64_t now,
                                                     SpoolRead mode, std::int64_t limit = 0);

// Marks a taken message undelivered again, for a consumer that could not pass it on.
db::DbStatus return_message(db::Connection& spool, std::int64_t id);

}  // namespace zun
