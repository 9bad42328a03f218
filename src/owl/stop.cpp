#include "owl/stop.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "common/owlery.h"
#include "common/path_text.h"
#include "common/perch_record.h"
#include "common/process.h"
#include "common/session_cache.h"

namespace zun {
namespace {

// The record's pid when termination may address it: a number, and not a process that began
// well after the record was written (its pid is another process's now). A `started` that does
// not parse, or a start time the system cannot tell, does not hold termination back.
std::optional<std::uint32_t> owl_process(const InfoJson& record) {
  const auto* pid = std::get_if<std::uint32_t>(&record.pid);
  if (pid == nullptr || !may_signal(*pid)) {
    return std::nullopt;
  }
  const auto started = parse_rfc3339(record.started);
  const auto began = process_start_time(*pid);
  if (started && began && *began > *started + kStartedSlack) {
    return std::nullopt;
  }
  return *pid;
}

bool zun_listener(const InfoJson& record) {
  return record.mode == "listen" && record.state == OwlState::Listener;
}

// Asks the zun listeners among the perches to leave and waits, at most kListenerLeaveWait in
// all, for them to end.
void ask_listeners_to_leave(const std::vector<std::filesystem::path>& perches) {
  std::vector<std::uint32_t> asked;
  for (const auto& perch : perches) {
    const std::optional<InfoJson> record = read_info(perch);
    if (!record || !zun_listener(*record)) {
      continue;
    }
    if (const auto pid = owl_process(*record); pid && request_process_stop(*pid)) {
      asked.push_back(*pid);
    }
  }
  const auto give_up = std::chrono::steady_clock::now() + kListenerLeaveWait;
  for (const std::uint32_t pid : asked) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    (void)wait_for_process_end(pid, std::max(left, std::chrono::milliseconds(0)));
  }
}

void terminate_owl(const std::filesystem::path& perch) {
  const std::optional<InfoJson> record = read_info(perch);
  if (!record) {
    return;
  }
  if (const auto pid = owl_process(*record); pid && process_alive(*pid)) {
    terminate_process(*pid);
  }
}

std::vector<OwleryFolder> listed_folders(const std::filesystem::path& owlery) {
  return owlery_folders(owlery).value_or(std::vector<OwleryFolder>{});
}

StopOutcome stop_one(std::string_view id) {
  const auto perch = perch_dir(id);  // nothing for an id that names no perch
  if (perch) {
    ask_listeners_to_leave({*perch});
    terminate_owl(*perch);
    create_marker(*perch / "poison");  // fails harmlessly where there is no perch
  }
  forget_owl_sessions(id);
  if (perch) {
    settle_perch(*perch);
  }
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all() {
  const std::filesystem::path owlery = owlery_dir();
  std::vector<std::filesystem::path> perches;
  for (const OwleryFolder& perch : listed_folders(owlery)) {
    perches.push_back(perch.path);
  }
  ask_listeners_to_leave(perches);
  for (const auto& perch : perches) {
    terminate_owl(perch);
  }
  std::this_thread::sleep_for(kStopAllPause);
  for (const OwleryFolder& perch : listed_folders(owlery)) {
    terminate_owl(perch.path);
  }
  clear_session_cache();
  StopOutcome outcome{{}, StopMode::All};
  for (const OwleryFolder& perch : listed_folders(owlery)) {
    outcome.stopped.push_back(perch.name);
    settle_perch(perch.path);
  }
  return outcome;
}

// The text after the last dot, when the name has a dot that is not its first character.
bool has_msg_extension(const std::filesystem::path& name) {
  const std::string text = path_to_utf8(name);
  const std::size_t dot = text.rfind('.');
  return dot != std::string::npos && dot != 0 && text.substr(dot + 1) == "msg";
}

}  // namespace

void clear_perch_markers(const std::filesystem::path& perch) {
  std::error_code error;
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    std::filesystem::remove(perch / marker, error);
  }
  std::filesystem::directory_iterator entries(perch / "inbox", error);
  if (error) {
    return;
  }
  std::vector<std::filesystem::path> messages;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) {
      break;
    }
    std::error_code status_error;
    if (has_msg_extension(entries->path().filename()) &&
        !std::filesystem::is_directory(entries->path(), status_error)) {
      messages.push_back(entries->path());  // a folder named like a message stays
    }
  }
  for (const auto& message : messages) {
    std::filesystem::remove(message, error);
  }
}

void settle_perch(const std::filesystem::path& perch) {
  const std::optional<InfoJson> record = read_info(perch);
  if (record && record->state != OwlState::Working) {
    clear_perch_markers(perch);
    return;
  }
  // Only ever a folder, or a link to one (removed itself): an id such as ".registry" names a
  // file of the owlery, never a perch to delete.
  remove_folder_tree(perch);
}

Result<StopOutcome> stop_result(std::optional<std::string_view> id, bool all) {
  if (all) {
    return stop_all();
  }
  if (id) {
    return stop_one(*id);
  }
  return ErrorText{"stop requires an ID or --all"};
}

}  // namespace zun
