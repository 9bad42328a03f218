// The agent host's hooks: what `zun hook EVENT` does with the host's hook input (JSON on
// standard input) and the hook output it gives back (JSON on standard output).
//
// - session-start picks the session's owl id, joins as a live owl, tells the session's later
//   commands who they are (through the host's environment file) and returns as context who the
//   session is, who is online, how to send and reply, and any messages already waiting.
// - prompt and post-tool return the session's waiting messages as context; with nothing waiting
//   they open no database and give no output.
// - stop asks the host to go on when messages wait (a few times in a row at most, and never
//   while the host's own loop guard is set), with the messages as its reason.
// - session-end leaves.
//
// A hook never breaks the host's session: whatever fails, its output is valid (or empty) and a
// short note says what failed; it waits at most kHookLockWait for another reader and
// kHookBusyTimeout for a busy spool, leaving the messages waiting for the next hook instead.
// Messages are labelled as coming from other agents, and what one hook injects is capped at
// kHookContextCap characters; what is beyond the cap waits for the next hook. Messages shown
// are marked delivered only after the output was written (`finish_hook`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/inbox.h"

namespace zun {

inline constexpr std::size_t kHookContextCap = 8000;
inline constexpr std::chrono::milliseconds kHookLockWait{200};
inline constexpr std::chrono::milliseconds kHookBusyTimeout{200};
inline constexpr int kMaxStopBlocks = 3;

enum class HookEvent { SessionStart, Prompt, PostTool, Stop, SessionEnd };

// The event of a word: "session-start", "prompt", "post-tool", "stop", "session-end".
std::optional<HookEvent> hook_event(std::string_view word);

// The host's name of the event: "SessionStart", "UserPromptSubmit", "PostToolUse", "Stop",
// "SessionEnd".
std::string_view host_event_name(HookEvent event);

// What the host says of the session; every field may be missing.
struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string source;  // SessionStart: "startup", "resume", "clear", "compact"
  bool stop_hook_active = false;
};

// The host's JSON; anything that is not a JSON object, or a field of another type, is taken as
// missing.
HookInput parse_hook_input(std::string_view text);

// What a hook takes from its environment.
struct HookContext {
  std::optional<std::string> owl;                 // OWL
  std::optional<std::filesystem::path> env_file;  // CLAUDE_ENV_FILE
  std::optional<std::string> session_id;          // ZUN_SESSION_ID, when the input names none
  std::optional<std::uint32_t> host_pid;          // the agent host
};

HookContext hook_context_from_process();

struct HookReply {
  std::string output;  // for standard output: the hook output, or nothing
  std::string note;    // for standard error: what failed, or nothing
  std::optional<Inbox> inbox;
  std::vector<std::int64_t> shown;  // the messages that `output` shows
};

HookReply run_hook(HookEvent event, const HookInput& input, const HookContext& context);

// Marks the messages that the reply showed delivered, once its output was written; with
// `written` false they wait for the next hook.
void finish_hook(HookReply& reply, bool written);

// The owl id that session-start makes from a folder's name: the characters an id may hold, the
// rest turned to "-", at most 48 of them, never beginning with "." or "-"; "owl" when nothing
// is left.
std::string owl_id_from_folder(std::string_view folder_name);

}  // namespace zun
