#include "owl/forget.h"

#include <system_error>

#include "common/files.h"
#include "common/owlery.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/session_cache.h"
#include "common/spool.h"

namespace zun {
namespace {

// The perch, its sessions and a dead listener's row go; a perch that stays keeps them.
std::error_code remove_perch(const std::filesystem::path& owlery,
                             const std::filesystem::path& perch, std::string_view id) {
  if (const std::error_code error = remove_folder_tree(perch)) {
    return error;
  }
  forget_owl_sessions(id);
  if (const auto pid = registry_pid(owlery, id); pid && !process_alive(*pid)) {
    (void)registry_remove(owlery, id);
  }
  return {};
}

}  // namespace

Result<Forgotten> forget_owl(std::string_view id, bool force) {
  const auto found = existing_perch(id);
  if (!found.has_value()) {
    return found.error();
  }
  const std::filesystem::path& perch = found.value();
  if (!is_real_folder(perch) || !is_real_folder(perch.parent_path())) {
    return Error{"the perch of " + std::string(id) +
                 " is a link, not a folder that zun made: it is left alone"};
  }
  if (perch_online(id)) {
    return Error{"owl " + std::string(id) +
                 " is online: stop it, or let it leave, before forgetting it"};
  }
  const std::filesystem::path owlery = perch.parent_path();
  const auto counted = pending_count(owlery, id);
  const std::int64_t pending = counted.has_value() ? counted.value() : 0;
  if (pending > 0 && !force) {
    return Error{std::to_string(pending) + (pending == 1 ? " message waits" : " messages wait") +
                 " for " + std::string(id) + ": --force forgets them too"};
  }
  if (const std::error_code removed = remove_perch(owlery, perch, id)) {
    return Error{"cannot remove the perch of " + std::string(id) + ": " +
                 to_display_string(removed)};
  }
  return Forgotten{std::string(id), pending};
}

Pruned prune_owls(const Pruning& pruning) {
  const std::filesystem::path owlery = owlery_dir();
  const auto before = std::filesystem::file_time_type::clock::now() - pruning.age;
  Pruned pruned;
  if (!is_real_folder(owlery)) {
    return pruned;  // an owlery that is a link leads somewhere zun did not make
  }
  for (const OwleryFolder& perch : owlery_folders(owlery).value_or(std::vector<OwleryFolder>{})) {
    if (!is_owl_id(perch.name) || !is_real_folder(perch.path) || perch_online(perch.name) ||
        newest_change(perch.path) > before) {
      continue;
    }
    const auto counted = perch_pending_count(perch.path);
    const std::int64_t pending = counted.has_value() ? counted.value() : 0;
    if (pending > 0 && !pruning.force) {
      pruned.kept.push_back({perch.name, pending});
    } else if (pruning.dry_run || !remove_perch(owlery, perch.path, perch.name)) {
      pruned.forgotten.push_back({perch.name, pending});
    }
  }
  return pruned;
}

}  // namespace zun
