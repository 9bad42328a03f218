#include "owl/list.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/owlery.h"
#include "common/path_text.h"
#include "common/perch_record.h"
#include "common/process.h"
#include "common/spool.h"

namespace zun {
namespace {

struct Perch {
  std::string id;               // the folder's name, U+FFFD where it is not valid Unicode
  std::filesystem::path path;   // the folder itself, for every file operation
  bool exact_name = true;       // whether `id` names the folder
};

std::vector<Perch> perch_folders(const std::filesystem::path& owlery) {
  std::vector<Perch> perches;
  std::error_code error;
  std::filesystem::directory_iterator entries(owlery, error);
  if (error) {
    return perches;
  }
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) {
      break;
    }
    const std::filesystem::path& path = entries->path();
    std::error_code status_error;
    if (!std::filesystem::is_directory(path, status_error)) {
      continue;  // plain files such as ".registry", and links to nothing
    }
    const std::filesystem::path name = path.filename();
    const std::optional<std::string> exact = path_to_utf8_exact(name);
    perches.push_back({exact ? *exact : path_to_utf8(name), path, exact.has_value()});
  }
  std::stable_sort(perches.begin(), perches.end(),
                   [](const Perch& a, const Perch& b) { return a.id < b.id; });
  return perches;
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

bool online(const Perch& perch, const std::optional<InfoJson>& record) {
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

std::uint64_t pending(const std::filesystem::path& owlery, const Perch& perch) {
  const auto count =
      perch.exact_name ? pending_count(owlery, perch.id) : perch_pending_count(perch.path);
  return count.has_value() && count.value() > 0 ? static_cast<std::uint64_t>(count.value()) : 0;
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyche) {
  const std::filesystem::path owlery = owlery_dir();
  ListOutcome outcome;
  for (const Perch& perch : perch_folders(owlery)) {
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
    ListEntry entry{perch.id, pending(owlery, perch),
                    record ? std::string(serialized_name(record->state)) : "unknown", is_online,
                    is_live};
    (is_online ? outcome.online : outcome.offline).push_back(std::move(entry));
  }
  return outcome;
}

}  // namespace zun
