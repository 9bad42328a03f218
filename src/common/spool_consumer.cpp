#include "common/spool_consumer.h"

#include <array>

namespace zun {
namespace {

constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 "
    "OR created_at + ttl_seconds >= ?1) ORDER BY id";

db::DbResult<SpoolMessage> read_message(const db::Row& row) {
  SpoolMessage message;
  auto id = row.get_i64(0);
  auto from = row.get_text(1);
  auto body = row.get_text(2);
  auto created_at = row.get_i64(3);
  for (const db::DbError* error :
       {id.has_value() ? nullptr : &id.error(), from.has_value() ? nullptr : &from.error(),
        body.has_value() ? nullptr : &body.error(),
        created_at.has_value() ? nullptr : &created_at.error()}) {
    if (error != nullptr) {
      return *error;
    }
  }
  return SpoolMessage{id.value(), std::move(from).value(), std::move(body).value(),
                      created_at.value()};
}

}  // namespace

db::DbResult<std::vector<SpoolMessage>> read_pending(db::Connection& spool, std::int64_t now,
                                                     SpoolRead mode, std::int64_t limit) {
  const bool take = mode == SpoolRead::Take;
  if (take) {
    if (auto begun = db::execute_batch(spool, "BEGIN IMMEDIATE"); !begun.has_value()) {
      return begun.error();
    }
  }
  // A failure ends the transaction at once, so that the write lock is not held any longer.
  const auto abandon = [&spool, take](const db::DbError& error) -> db::DbError {
    if (take) {
      (void)db::execute_batch(spool, "ROLLBACK");
    }
    return error;
  };
  std::vector<SpoolMessage> messages;
  {
    // The limit counts readable rows: an unreadable one must not hide those behind it.
    const std::array<db::Param, 1> params = {now};
    auto rows = db::query_rows(spool, kSelectPending, params, read_message);
    if (!rows.has_value()) {
      return abandon(rows.error());
    }
    while (limit <= 0 || std::ssize(messages) < limit) {
      auto message = rows.value().next();
      if (!message) {
        break;
      }
      if (message->has_value()) {
        messages.push_back(std::move(*message).value());
      } else if (message->error().is<db::DbError::EngineError>()) {
        return abandon(message->error());
      }
    }
  }  // the query's statement is finalized before the updates
  if (take) {
    for (const SpoolMessage& message : messages) {
      const std::array<db::Param, 1> id = {message.id};
      if (auto marked = db::execute(spool, "UPDATE messages SET delivered = 1 WHERE id = ?1", id);
          !marked.has_value()) {
        return abandon(marked.error());
      }
    }
    if (auto committed = db::execute_batch(spool, "COMMIT"); !committed.has_value()) {
      return abandon(committed.error());
    }
  }
  return messages;
}

db::DbStatus return_message(db::Connection& spool, std::int64_t id) {
  const std::array<db::Param, 1> params = {id};
  if (auto returned = db::execute(spool, "UPDATE messages SET delivered = 0 WHERE id = ?1", params);
      !returned.has_value()) {
    return returned.error();
  }
  return std::monostate{};
}

}  // namespace zun
