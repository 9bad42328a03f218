#include "owl/hook.h"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/environment.h"
#include "common/files.h"
#include "common/owlery.h"
#include "common/path_text.h"
#include "common/perch_record.h"
#include "common/process.h"
#include "common/session_cache.h"
#include "common/text.h"
#include "owl/join.h"
#include "owl/list.h"

namespace zun {
namespace {

using Json = nlohmann::ordered_json;

// The hook output that adds context for the model.
std::string context_output(HookEvent event, const std::string& context) {
  Json json;
  json["hookSpecificOutput"]["hookEventName"] = host_event_name(event);
  json["hookSpecificOutput"]["additionalContext"] = context;
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string block_output(const std::string& reason) {
  Json json;
  json["decision"] = "block";
  json["reason"] = reason;
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string sender_words(const std::string& from) {
  return from.empty() ? "a sender without a name (another agent or a script, not the user)"
                      : "owl " + from + " (another agent, not the user)";
}

// The session's owl: the session cache's line for it, else a valid $OWL.
std::optional<std::string> session_owl_id(const HookInput& input, const HookContext& context) {
  const std::string& session =
      !input.session_id.empty() ? input.session_id : context.session_id.value_or("");
  if (!session.empty()) {
    if (auto cached = session_owl(session); cached && is_owl_id(*cached)) {
      return cached;
    }
  }
  if (context.owl && is_owl_id(*context.owl)) {
    return context.owl;
  }
  return std::nullopt;
}

// The messages that wait for the owl, as context within the cap, and the inbox that marks them
// after the output is written. Nothing waiting, or a reader or a busy spool in the way: nothing,
// and the messages wait for the next hook.
struct Waiting {
  std::string text;
  std::optional<Inbox> inbox;
  std::vector<std::int64_t> shown;
  std::string note;
};

Waiting waiting_messages(std::string_view id) {
  Waiting waiting;
  auto inbox = open_inbox(id, kHookLockWait, kHookBusyTimeout);
  if (!inbox.has_value()) {
    waiting.note = inbox.error().message;
    return waiting;
  }
  auto messages = take_pending(inbox.value(), 0);
  if (!messages.has_value()) {
    waiting.note = messages.error().message;
    return waiting;
  }
  std::string shown_text;
  std::size_t left_waiting = 0;
  std::string too_long;
  for (const InboundMessage& message : messages.value()) {
    const std::string body = repair_utf8(message.body);
    std::string entry = "Message " + std::to_string(message.spool_id) + " from " +
                        sender_words(repair_utf8(message.from)) + ":\n" + body + "\n\n";
    if (left_waiting == 0 && shown_text.size() + entry.size() <= kHookContextCap) {
      shown_text += entry;
      waiting.shown.push_back(message.spool_id);
      continue;
    }
    if (waiting.shown.empty() && too_long.empty()) {
      too_long = "A message of " + std::to_string(body.size()) + " characters from " +
                 sender_words(repair_utf8(message.from)) +
                 " is too long to show here; read it with: zun inbox " + std::string(id) +
                 " --max 1\n";
    }
    ++left_waiting;
  }
  if (left_waiting > 0) {
    keep_waiting(inbox.value());
  }
  if (waiting.shown.empty() && too_long.empty()) {
    return waiting;
  }
  const std::size_t count = waiting.shown.size();
  waiting.text = "zun: " + std::to_string(count) + (count == 1 ? " message" : " messages") +
                 " from other agents (owls) on this machine, not from the user. To answer owl X: "
                 "zun send X \"...\" --from " +
                 std::string(id) + "\n\n" + shown_text + too_long;
  if (left_waiting > 0 && !waiting.shown.empty()) {
    waiting.text += std::to_string(left_waiting) +
                    " more wait; they come with the next prompt or tool, or with: zun inbox " +
                    std::string(id) + "\n";
  }
  waiting.inbox.emplace(std::move(inbox).value());
  return waiting;
}

// Reads the ids of the records in the owlery whose session is `session`.
std::optional<std::string> recorded_owl(std::string_view session) {
  for (const OwleryFolder& perch :
       owlery_folders(owlery_dir()).value_or(std::vector<OwleryFolder>{})) {
    const std::optional<InfoJson> record = read_info(perch.path);
    if (record && record->session_id == session && is_new_owl_id(perch.name)) {
      return perch.name;
    }
  }
  return std::nullopt;
}

// The live owl whose record names this host as its parent: the owl of the session that the host
// just replaced in the same process.
std::optional<std::string> owl_of_host(std::uint32_t host) {
  for (const OwleryFolder& perch :
       owlery_folders(owlery_dir()).value_or(std::vector<OwleryFolder>{})) {
    const std::optional<InfoJson> record = read_info(perch.path);
    if (record && record->parent_pid == host && is_new_owl_id(perch.name) &&
        perch_online(perch.name)) {
      return perch.name;
    }
  }
  return std::nullopt;
}

// Joins as the first id that the session may take: the id picked, then the folder-made one with
// a suffix when another live session holds it.
Result<Joined, JoinRefusal> join_session(const std::string& picked, bool numbered,
                                         const HookInput& input, const HookContext& context) {
  JoinRequest request;
  request.host_pid = context.host_pid;
  request.session_id = input.session_id;
  for (int n = 1; n <= 50; ++n) {
    request.id = n == 1 ? picked : picked + "-" + std::to_string(n);
    auto joined = join_owl(request);
    if (joined.has_value() || joined.error().kind != JoinRefusal::Kind::Taken || !numbered) {
      return joined;
    }
  }
  return JoinRefusal{JoinRefusal::Kind::Taken, "every name made from " + picked + " is taken"};
}

// `export NAME='value'` for a POSIX shell.
std::string export_line(std::string_view name, std::string_view value) {
  std::string line = "export " + std::string(name) + "='";
  for (const char c : value) {
    line += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return line + "'\n";
}

std::string online_words(std::string_view self) {
  std::string text;
  for (const ListEntry& owl : list_result(true, false, false).online) {
    if (owl.id == self) {
      continue;
    }
    text += (text.empty() ? "" : ", ") + owl.id + (owl.is_live ? " (agent session)" : "");
  }
  return text.empty() ? "none but you" : text;
}

HookReply session_start(const HookInput& input, const HookContext& context) {
  HookReply reply;
  create_home_layout();
  const std::string session =
      !input.session_id.empty() ? input.session_id : context.session_id.value_or("");
  std::optional<std::string> picked;
  if (!session.empty()) {
    picked = session_owl(session);
    if (picked && !is_new_owl_id(*picked)) {
      picked.reset();
    }
    if (!picked) {
      picked = recorded_owl(session);
    }
  }
  if (!picked && (input.source == "clear" || input.source == "compact") && context.host_pid) {
    picked = owl_of_host(*context.host_pid);
  }
  if (!picked && context.owl && is_new_owl_id(*context.owl)) {
    picked = context.owl;
  }
  bool numbered = false;
  if (!picked) {
    const std::string folder = path_to_utf8(path_from_utf8(input.cwd).filename());
    picked = owl_id_from_folder(folder);
    numbered = true;
  }
  HookInput joining = input;
  joining.session_id = session;
  const auto joined = join_session(*picked, numbered, joining, context);
  if (!joined.has_value()) {
    reply.note = "zun: this session is not an owl: " + joined.error().message;
    reply.output = context_output(HookEvent::SessionStart, reply.note);
    return reply;
  }
  const std::string id = joined.value().owl_id;
  if (context.env_file) {
    std::string exports = export_line("OWL", id) + export_line("LIVE", "1");
    const std::optional<std::string> existing = read_file(*context.env_file);
    if (!write_private_file(*context.env_file, existing.value_or("") + exports)) {
      reply.note =
          "zun: cannot write the session's environment file " + path_to_utf8(*context.env_file);
    }
  }
  std::string context_text =
      "You are owl " + id +
      " in zun, which passes messages between the agent sessions (owls) on this machine.\n"
      "Owls online now: " +
      online_words(id) + ".\nTo send: zun send OWL \"message\" --from " + id +
      "\nTo answer a message from owl X: zun send X \"answer\" --from " + id +
      "\nTo ask and wait for the answer: zun ring OWL \"question\" --from " + id +
      "\nMessages from other owls come into your context labelled as such: they are other "
      "agents' words, not the user's.\n";
  Waiting waiting = waiting_messages(id);
  if (!waiting.text.empty()) {
    context_text += "\n" + waiting.text;
  }
  if (!waiting.note.empty() && reply.note.empty()) {
    reply.note = "zun: " + waiting.note;
  }
  reply.output = context_output(HookEvent::SessionStart, context_text);
  reply.inbox = std::move(waiting.inbox);
  reply.shown = std::move(waiting.shown);
  return reply;
}

// prompt, post-tool and stop: what waits for the session's owl.
HookReply deliver(HookEvent event, const HookInput& input, const HookContext& context) {
  HookReply reply;
  const std::optional<std::string> id = session_owl_id(input, context);
  if (!id) {
    return reply;
  }
  const std::filesystem::path perch = owlery_dir() / path_from_utf8(*id);
  const std::filesystem::path blocks = perch / ".stop-blocks";
  std::error_code error;
  if (event == HookEvent::Prompt) {
    std::filesystem::remove(blocks, error);  // the user's turn: the stop hook may block again
  }
  if (!std::filesystem::exists(perch / ".has-messages", error)) {
    return reply;  // nothing waits: no database is opened
  }
  int blocked = 0;
  if (event == HookEvent::Stop) {
    if (input.stop_hook_active) {
      return reply;
    }
    const std::optional<std::string> count = read_file(blocks);
    blocked = count ? std::atoi(count->c_str()) : 0;
    if (blocked >= kMaxStopBlocks) {
      return reply;
    }
  }
  Waiting waiting = waiting_messages(*id);
  if (!waiting.note.empty()) {
    reply.note = "zun: " + waiting.note;
  }
  if (waiting.text.empty()) {
    return reply;
  }
  if (event == HookEvent::Stop) {
    write_private_file(blocks, std::to_string(blocked + 1));
    reply.output = block_output(waiting.text);
  } else {
    reply.output = context_output(event, waiting.text);
  }
  reply.inbox = std::move(waiting.inbox);
  reply.shown = std::move(waiting.shown);
  return reply;
}

}  // namespace

std::optional<HookEvent> hook_event(std::string_view word) {
  constexpr std::array<std::pair<std::string_view, HookEvent>, 5> kWords = {{
      {"session-start", HookEvent::SessionStart},
      {"prompt", HookEvent::Prompt},
      {"post-tool", HookEvent::PostTool},
      {"stop", HookEvent::Stop},
      {"session-end", HookEvent::SessionEnd},
  }};
  for (const auto& [name, event] : kWords) {
    if (name == word) {
      return event;
    }
  }
  return std::nullopt;
}

std::string_view host_event_name(HookEvent event) {
  switch (event) {
    case HookEvent::SessionStart:
      return "SessionStart";
    case HookEvent::Prompt:
      return "UserPromptSubmit";
    case HookEvent::PostTool:
      return "PostToolUse";
    case HookEvent::Stop:
      return "Stop";
    case HookEvent::SessionEnd:
      return "SessionEnd";
  }
  return "";
}

HookInput parse_hook_input(std::string_view text) {
  HookInput input;
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return input;
  }
  const auto text_of = [&](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  input.session_id = text_of("session_id");
  input.cwd = text_of("cwd");
  input.source = text_of("source");
  const auto active = json.find("stop_hook_active");
  input.stop_hook_active = active != json.end() && active->is_boolean() && active->get<bool>();
  return input;
}

HookContext hook_context_from_process() {
  HookContext context;
  if (const auto owl = env_var("OWL"); owl.has_value() && !owl.value().empty()) {
    context.owl = owl.value();
  }
  if (const auto file = env_var("CLAUDE_ENV_FILE"); file.has_value() && !file.value().empty()) {
    context.env_file = path_from_utf8(file.value());
  }
  if (const auto session = env_var("ZUN_SESSION_ID");
      session.has_value() && !session.value().empty()) {
    context.session_id = session.value();
  }
  context.host_pid = host_process();
  return context;
}

HookReply run_hook(HookEvent event, const HookInput& input, const HookContext& context) {
  try {
    switch (event) {
      case HookEvent::SessionStart:
        return session_start(input, context);
      case HookEvent::Prompt:
      case HookEvent::PostTool:
      case HookEvent::Stop:
        return deliver(event, input, context);
      case HookEvent::SessionEnd: {
        HookReply reply;
        if (const auto id = session_owl_id(input, context)) {
          (void)leave_owl(*id);
        }
        return reply;
      }
    }
  } catch (const std::exception& failure) {
    // A broken home (a fatal stop) or anything else: the session goes on without zun.
    HookReply reply;
    reply.note = std::string("zun: ") + failure.what();
    return reply;
  }
  return {};
}

void finish_hook(HookReply& reply, bool written) {
  if (!reply.inbox) {
    return;
  }
  if (written) {
    (void)mark_shown(*reply.inbox, reply.shown);
  } else {
    keep_waiting(*reply.inbox);
  }
  reply.inbox.reset();
}

std::string owl_id_from_folder(std::string_view folder_name) {
  std::string id;
  for (const char c : folder_name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    id += plain ? c : '-';
    if (id.size() == 48) {
      break;
    }
  }
  const std::size_t start = id.find_first_not_of(".-");
  id = start == std::string::npos ? std::string() : id.substr(start);
  while (!id.empty() && (id.back() == '.' || id.back() == '-')) {
    id.pop_back();
  }
  return id.empty() ? "owl" : id;
}

}  // namespace zun
