// The agent host's settings that register zun's hooks: the block to print, and merging it into a
// settings file or taking it out again.
//
// The block registers `zun hook session-start` for SessionStart, `prompt` for UserPromptSubmit,
// `post-tool` for PostToolUse, `stop` for Stop and `session-end` for SessionEnd, each as a
// command with a time-out of kHookTimeoutSeconds. Installing is idempotent and keeps every other
// setting and hook; a settings file that changes is first copied to a backup beside it, and the
// new text replaces it in one step. Uninstalling takes out exactly the handlers that installing
// puts in (the same command for the same event), and the groups and events that are left empty
// by that.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zun {

inline constexpr int kHookTimeoutSeconds = 10;

// The command that runs a zun hook: the zun program's path, quoted for a POSIX shell when it
// needs to be, then "hook" and the event's word.
std::string hook_command(const std::filesystem::path& zun_program, std::string_view event_word);

// The settings block, as indented JSON with a final line feed.
std::string hooks_settings_text(const std::filesystem::path& zun_program);

// The settings text with the block merged in, or taken out; the error says why a text that is
// not a JSON object (or whose "hooks" is not one) cannot be changed.
Result<std::string> with_hooks(std::string_view settings, const std::filesystem::path& zun_program);
Result<std::string> without_hooks(std::string_view settings,
                                  const std::filesystem::path& zun_program);

// The host's settings files: the user's (".claude/settings.json" in the home folder) and a
// project's (".claude/settings.json" in the project folder). Nothing when no home folder is set.
std::optional<std::filesystem::path> user_settings_file();
std::filesystem::path project_settings_file(const std::filesystem::path& project);

struct SettingsChange {
  bool changed = false;
  std::optional<std::filesystem::path> backup;  // where the old file was copied, if it existed
};

// Installs or uninstalls the hooks in a settings file (a missing file counts as "{}" for an
// install and is left missing by an uninstall).
Result<SettingsChange> install_hooks(const std::filesystem::path& settings_file,
                                     const std::filesystem::path& zun_program);
Result<SettingsChange> uninstall_hooks(const std::filesystem::path& settings_file,
                                       const std::filesystem::path& zun_program);

}  // namespace zun
