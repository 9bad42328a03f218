#include "owl/hook_settings.h"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/environment.h"
#include "common/files.h"
#include "common/path_text.h"

namespace zun {
namespace {

using Json = nlohmann::ordered_json;

struct HookEntry {
  const char* event;    // the host's event name
  const char* word;     // the word after "zun hook"
  const char* matcher;  // nullptr: every occurrence
};

constexpr std::array<HookEntry, 5> kHooks = {{
    {"SessionStart", "session-start", nullptr},
    {"UserPromptSubmit", "prompt", nullptr},
    {"PostToolUse", "post-tool", "*"},
    {"Stop", "stop", nullptr},
    {"SessionEnd", "session-end", nullptr},
}};

// Characters that a POSIX shell reads as themselves in a word.
bool shell_plain(std::string_view text) {
  return !text.empty() && text.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                              "_./-+:@%,=") == std::string_view::npos;
}

std::string shell_quoted(std::string_view text) {
  if (shell_plain(text)) {
    return std::string(text);
  }
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

Json handler(const std::filesystem::path& zun_program, const HookEntry& entry) {
  Json json;
  json["type"] = "command";
  json["command"] = hook_command(zun_program, entry.word);
  json["timeout"] = kHookTimeoutSeconds;
  return json;
}

bool is_ours(const Json& candidate, const std::string& command) {
  return candidate.is_object() && candidate.value("type", "") == "command" &&
         candidate.contains("command") && candidate["command"] == command;
}

Result<Json> parse_settings(std::string_view settings) {
  if (settings.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Json::object();
  }
  Json json = Json::parse(settings, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return ErrorText{"the settings are not a JSON object"};
  }
  if (json.contains("hooks") && !json["hooks"].is_object()) {
    return ErrorText{"the settings' \"hooks\" is not a JSON object"};
  }
  return json;
}

std::string settings_text(const Json& json) {
  return json.dump(2) + "\n";
}

Result<std::string> read_settings(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    return std::string();
  }
  std::optional<std::string> text = read_file(file);
  if (!text) {
    return ErrorText{"cannot read " + path_to_utf8(file)};
  }
  return *text;
}

// Writes the new text, after a copy of the old file beside it.
Result<SettingsChange> write_settings(const std::filesystem::path& file, std::string_view old,
                                      const std::string& text) {
  if (text == old) {
    return SettingsChange{};
  }
  SettingsChange change{true, std::nullopt};
  std::error_code error;
  if (std::filesystem::exists(file, error)) {
    std::filesystem::path backup = file;
    backup += ".zun-backup";
    if (!replace_file(backup, old)) {
      return ErrorText{"cannot write the backup " + path_to_utf8(backup)};
    }
    change.backup = backup;
  } else {
    std::filesystem::create_directories(file.parent_path(), error);
  }
  if (!replace_file(file, text)) {
    return ErrorText{"cannot write " + path_to_utf8(file)};
  }
  return change;
}

}  // namespace

std::string hook_command(const std::filesystem::path& zun_program, std::string_view event_word) {
  return shell_quoted(path_to_utf8(zun_program.generic_string())) + " hook " +
         std::string(event_word);
}

std::string hooks_settings_text(const std::filesystem::path& zun_program) {
  return with_hooks("{}", zun_program).value();
}

Result<std::string> with_hooks(std::string_view settings,
                               const std::filesystem::path& zun_program) {
  Result<Json> parsed = parse_settings(settings);
  if (!parsed.has_value()) {
    return parsed.error();
  }
  Json json = std::move(parsed).value();
  Json& hooks = json["hooks"];
  if (hooks.is_null()) {
    hooks = Json::object();
  }
  bool added = false;
  for (const HookEntry& entry : kHooks) {
    Json& groups = hooks[entry.event];
    if (groups.is_null()) {
      groups = Json::array();
    }
    if (!groups.is_array()) {
      return ErrorText{std::string("the settings' hooks for ") + entry.event +
                       " are not a JSON array"};
    }
    const std::string command = hook_command(zun_program, entry.word);
    bool present = false;
    for (const Json& group : groups) {
      if (group.is_object() && group.contains("hooks") && group["hooks"].is_array()) {
        for (const Json& candidate : group["hooks"]) {
          present = present || is_ours(candidate, command);
        }
      }
    }
    if (present) {
      continue;
    }
    Json group;
    if (entry.matcher != nullptr) {
      group["matcher"] = entry.matcher;
    }
    group["hooks"] = Json::array({handler(zun_program, entry)});
    groups.push_back(std::move(group));
    added = true;
  }
  // Settings that hold every hook already stay exactly as they are written.
  return added ? settings_text(json) : std::string(settings);
}

Result<std::string> without_hooks(std::string_view settings,
                                  const std::filesystem::path& zun_program) {
  Result<Json> parsed = parse_settings(settings);
  if (!parsed.has_value()) {
    return parsed.error();
  }
  Json json = std::move(parsed).value();
  if (!json.contains("hooks")) {
    return std::string(settings);
  }
  Json& hooks = json["hooks"];
  bool removed_any = false;
  for (const HookEntry& entry : kHooks) {
    if (!hooks.contains(entry.event) || !hooks[entry.event].is_array()) {
      continue;
    }
    const std::string command = hook_command(zun_program, entry.word);
    Json& groups = hooks[entry.event];
    Json kept_groups = Json::array();
    bool removed = false;
    for (Json& group : groups) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
        kept_groups.push_back(group);
        continue;
      }
      Json kept = Json::array();
      for (const Json& candidate : group["hooks"]) {
        if (is_ours(candidate, command)) {
          removed = true;
        } else {
          kept.push_back(candidate);
        }
      }
      // A group left empty by taking ours out goes too.
      if (kept.empty() && !group["hooks"].empty()) {
        continue;
      }
      group["hooks"] = std::move(kept);
      kept_groups.push_back(group);
    }
    if (!removed) {
      continue;
    }
    removed_any = true;
    if (kept_groups.empty()) {
      hooks.erase(entry.event);
    } else {
      groups = std::move(kept_groups);
    }
  }
  if (!removed_any) {
    return std::string(settings);
  }
  if (hooks.empty()) {
    json.erase("hooks");
  }
  return settings_text(json);
}

std::optional<std::filesystem::path> user_settings_file() {
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    if (const auto home = env_var(variable); home.has_value() && !home.value().empty()) {
      return path_from_utf8(home.value()) / ".claude" / "settings.json";
    }
  }
  return std::nullopt;
}

std::filesystem::path project_settings_file(const std::filesystem::path& project) {
  return project / ".claude" / "settings.json";
}

Result<SettingsChange> install_hooks(const std::filesystem::path& settings_file,
                                     const std::filesystem::path& zun_program) {
  const Result<std::string> old = read_settings(settings_file);
  if (!old.has_value()) {
    return old.error();
  }
  const Result<std::string> text = with_hooks(old.value(), zun_program);
  if (!text.has_value()) {
    return ErrorText{path_to_utf8(settings_file) + ": " + text.error().message};
  }
  return write_settings(settings_file, old.value(), text.value());
}

Result<SettingsChange> uninstall_hooks(const std::filesystem::path& settings_file,
                                       const std::filesystem::path& zun_program) {
  const Result<std::string> old = read_settings(settings_file);
  if (!old.has_value()) {
    return old.error();
  }
  if (old.value().empty()) {
    return SettingsChange{};  // no file: nothing to take out
  }
  const Result<std::string> text = without_hooks(old.value(), zun_program);
  if (!text.has_value()) {
    return ErrorText{path_to_utf8(settings_file) + ": " + text.error().message};
  }
  return write_settings(settings_file, old.value(), text.value());
}

}  // namespace zun
