#include "owl/list.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/owlery.h"
#include "common/perch_record.h"
#include "common/process.h"
#include "common/spool.h"

namespace zun {
namespace {

// The owlery's folders in ascending byte order of their names' UTF-8 form.
std::vector<OwleryFolder> sorted_folders(const std::filesystem::path& owlery) {
  std::vector<OwleryFolder> folders = owlery_folders(owlery).value_or(std::vector<OwleryFolder>{});
  std::stable_sort(folders.begin(), folders.end(),
                   [](const OwleryFolder& a, const OwleryFolder& b) { return a.name < b.name; });
  return folders;
}

bool listed_state(const std::optional<InfoJson>& record, bool include_psyche) {
  if (!record) {
    return true;
  }
  switch (record->state) {
    case OwlState::Spine:
    case OwlState::Touch:
    case OwlState::Working:
      return false;
    case OwlState::Psyche:
      return include_psyche;
    default:
      return true;
  }
}

bool online(const OwleryFolder& perch, const std::optional<InfoJson>& record) {
  std::error_code error;
  const auto ready = std::filesystem::status(perch.path / "ready", error);
  if (error || ready.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (!record || !std::holds_alternative<std::uint32_t>(record->pid)) {
    return true;
  }
  if (process_alive(std::get<std::uint32_t>(record->pid))) {
    return true;
  }
  return record->parent_pid && process_alive(*record->parent_pid);
}

// The spool of the folder itself, whatever its name: a name that is not valid Unicode, or not an
// id, still names this perch's spool.
std::uint64_t pending(const OwleryFolder& perch) {
  const auto count = perch_pending_count(perch.path);
  return count.has_value() && count.value() > 0 ? static_cast<std::uint64_t>(count.value()) : 0;
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyche) {
  ListOutcome outcome;
  for (const OwleryFolder& perch : sorted_folders(owlery_dir())) {
    const std::optional<InfoJson> record = read_info(perch.path);
    if (!listed_state(record, include_psyche)) {
      continue;
    }
    const bool is_live = record && record->state == OwlState::Live;
    if (live_only && !is_live) {
      continue;
    }
    const bool is_online = online(perch, record);
    if (!is_online && (!record || online_only)) {
      continue;
    }
    ListEntry entry{perch.name, pending(perch),
                    record ? std::string(serialized_name(record->state)) : "unknown", is_online,
                    is_live};
    (is_online ? outcome.online : outcome.offline).push_back(std::move(entry));
  }
  return outcome;
}

std::vector<FoundOwl> list_everything() {
  std::vector<FoundOwl> online_owls;
  std::vector<FoundOwl> offline_owls;
  for (const OwleryFolder& perch : sorted_folders(owlery_dir())) {
    const std::optional<InfoJson> record = read_info(perch.path);
    const bool is_online = online(perch, record);
    FoundOwl found{{perch.name, pending(perch),
                    record ? std::string(serialized_name(record->state)) : "unknown", is_online,
                    record && record->state == OwlState::Live},
                   ""};
    if (!listed_state(record, false)) {
      found.hidden = record->state == OwlState::Psyche
                         ? "psyche (zun list --psyche)"
                         : "state " + std::string(serialized_name(record->state));
    } else if (!record && !is_online) {
      found.hidden = "no readable record";
    }
    (is_online ? online_owls : offline_owls).push_back(std::move(found));
  }
  online_owls.insert(online_owls.end(), std::make_move_iterator(offline_owls.begin()),
                     std::make_move_iterator(offline_owls.end()));
  return online_owls;
}

std::optional<std::int64_t> last_seen(std::string_view owl_id) {
  const auto perch = existing_perch(owl_id);
  if (!perch.has_value()) {
    return std::nullopt;
  }
  const auto changed = std::chrono::file_clock::to_sys(newest_change(perch.value()));
  return std::chrono::duration_cast<std::chrono::seconds>(changed.time_since_epoch()).count();
}

}  // namespace zun
