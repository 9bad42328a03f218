#include "owl/inbox.h"

#include <filesystem>
#include <system_error>

#include "common/clock.h"
#include "common/files.h"
#include "common/owlery.h"
#include "common/spool.h"

namespace zun {

Result<std::vector<InboundMessage>> inbox_messages(std::string_view id, SpoolRead mode) {
  const auto perch = perch_dir(id);
  std::error_code error;
  if (!perch || !std::filesystem::is_directory(*perch, error)) {
    return ErrorText{"no perch named " + std::string(id)};
  }
  const std::filesystem::path marker = *perch / ".has-messages";
  const bool unmarked = mode == SpoolRead::Take && std::filesystem::remove(marker, error);
  const auto fail = [&](const db::DbError& db_error) -> ErrorText {
    if (unmarked) {
      create_marker(marker);  // the messages are still there
    }
    return ErrorText{"cannot read the spool of " + std::string(id) + ": " +
                     db::to_string(db_error)};
  };
  auto spool = open_spool(perch->parent_path(), id);
  if (!spool.has_value()) {
    return fail(spool.error());
  }
  auto rows = read_pending(spool.value(), unix_seconds_now(), mode);
  if (!rows.has_value()) {
    return fail(rows.error());
  }
  std::vector<InboundMessage> messages;
  messages.reserve(rows.value().size());
  for (SpoolMessage& row : rows.value()) {
    messages.push_back(
        InboundMessage{row.id, std::move(row.from), std::move(row.body), row.created_at, false});
  }
  return messages;
}

db::DbStatus return_inbox_messages(std::string_view id, const std::vector<std::int64_t>& ids) {
  auto spool = open_spool(owlery_dir(), id);
  if (!spool.has_value()) {
    return spool.error();
  }
  for (const std::int64_t message : ids) {
    if (auto returned = return_message(spool.value(), message); !returned.has_value()) {
      return returned.error();
    }
  }
  mark_has_messages(id);
  return std::monostate{};
}

}  // namespace zun
