#include "cli/zun.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "cli/console.h"
#include "cli/render.h"
#include "common/environment.h"
#include "common/error.h"
#include "common/owlery.h"
#include "common/path_text.h"
#include "common/process.h"
#include "common/text.h"
#include "owl/doctor.h"
#include "owl/inbox.h"
#include "owl/list.h"
#include "owl/listen.h"
#include "owl/send.h"
#include "owl/stop.h"
#include "owl/whoami.h"

namespace zun::cli {
namespace {

// Writes all of `text` and flushes. A closed pipe (`zun list | head -1`) ends the program quietly;
// any other failure is named on `err`.
bool write_all(std::FILE* out, std::FILE* err, std::string_view text) {
  errno = 0;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
  if (written) {
    return true;
  }
  const int code = errno != 0 ? errno : EIO;
  if (!closed_pipe(code)) {
    const std::string message = "error: cannot write output: " +
                                to_display_string(std::error_code(code, std::generic_category())) +
                                "\n";
    std::fwrite(message.data(), 1, message.size(), err);
    std::fflush(err);
  }
  return false;
}

std::optional<std::string> read_all(std::FILE* in) {
  std::string bytes;
  char buffer[16384];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    bytes.append(buffer, n);
  }
  if (std::ferror(in) != 0) {
    return std::nullopt;
  }
  return bytes;
}

struct Streams {
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;

  int usage(std::string_view message) const {
    write_all(err, err, "error: " + std::string(message) + "\n");
    return kExitUsage;
  }
  // The outcome as JSON or as text for people, then the status.
  int report(bool json, const std::string& json_text, const std::string& human, int status) const {
    return write_all(out, err, json ? json_text + "\n" : human) ? status : kExitFailed;
  }
};

struct SendArgs {
  std::vector<std::string> words;  // TARGET MESSAGE..., or MESSAGE... with --all
  bool all = false;
  std::optional<std::string> from;
  bool json = false;
};

// The sender: --from as given, else OWL when it is set and an owl id, else the empty sender.
std::string sender(const std::optional<std::string>& from) {
  if (from) {
    return *from;
  }
  if (const auto owl = env_var("OWL"); owl.has_value() && is_owl_id(owl.value())) {
    return owl.value();
  }
  return {};
}

int broadcast_command(const std::string& from, const std::string& body, bool json,
                      const Streams& io) {
  const std::vector<Result<SendOutcome>> results = broadcast_result(from, body);
  std::string json_text = "[";
  std::string human = results.empty() ? "no owl is online\n" : "";
  bool all_done = true;
  for (const Result<SendOutcome>& result : results) {
    json_text += json_text.size() > 1 ? "," : "";
    if (!result.has_value()) {
      all_done = false;
      nlohmann::ordered_json error;
      error["error"] = result.error().message;
      json_text += error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      human += "error: " + result.error().message + "\n";
      continue;
    }
    const SendOutcome& outcome = result.value();
    all_done =
        all_done && (outcome.status == SendStatus::Sent || outcome.status == SendStatus::Queued);
    json_text += to_json(outcome);
    human += render_send(outcome);
  }
  return io.report(json, json_text + "]", human, all_done ? kExitOk : kExitFailed);
}

int send_command(SendArgs args, const Streams& io) {
  std::string target;
  if (!args.all) {
    if (args.words.size() < 2) {
      return io.usage("send requires a TARGET and a MESSAGE (or --all and a MESSAGE)");
    }
    target = args.words.front();
    args.words.erase(args.words.begin());
  }
  std::string body;
  if (args.words.size() == 1 && args.words[0] == "-") {
    std::optional<std::string> read = read_all(io.in);
    if (!read) {
      return io.usage("the message could not be read from standard input");
    }
    if (!is_valid_utf8(*read)) {
      return io.usage("the message read from standard input is not valid UTF-8");
    }
    body = std::move(*read);
  } else {
    for (std::size_t i = 0; i < args.words.size(); ++i) {
      body += (i == 0 ? "" : " ") + args.words[i];
    }
  }
  const std::string from = sender(args.from);
  if (args.all) {
    return broadcast_command(from, body, args.json, io);
  }
  const Result<SendOutcome> result = send_result(target, from, body);
  if (!result.has_value()) {
    write_all(io.err, io.err, "error: " + result.error().message + "\n");
    return kExitFailed;
  }
  const SendOutcome& outcome = result.value();
  const bool done = outcome.status == SendStatus::Sent || outcome.status == SendStatus::Queued;
  return io.report(args.json, to_json(outcome), render_send(outcome), done ? kExitOk : kExitFailed);
}

struct ListenArgs {
  std::string id;
  std::uint16_t port = 0;
  bool once = false;
  std::optional<double> timeout;
  bool json = false;
};

int listen_command(const ListenArgs& args, const Streams& io) {
  // Stop requests are taken from before the perch is taken, so that none can end the program
  // between taking it and listening; a second request ends the program at once.
  struct StopSlot {
    std::mutex mutex;
    std::function<void()> stop;
    bool requested = false;
  };
  const auto slot = std::make_shared<StopSlot>();
  zun::on_stop_request([slot] {
    const std::lock_guard lock(slot->mutex);
    if (slot->requested) {
      std::_Exit(130);
    }
    slot->requested = true;
    if (slot->stop) {
      slot->stop();
    }
  });

  ListenOptions options;
  options.id = args.id;
  options.port = args.port;
  Result<Listener, ListenRefusal> opened = Listener::open(options);
  if (!opened.has_value()) {
    const ListenRefusal& refusal = opened.error();
    if (refusal.kind == ListenRefusal::Kind::BadId) {
      return io.usage(refusal.message);
    }
    write_all(io.err, io.err, "error: " + refusal.message + "\n");
    return kExitFailed;
  }
  Listener& listener = opened.value();
  {
    const std::lock_guard lock(slot->mutex);
    slot->stop = listener.stopper();
    if (slot->requested) {
      slot->stop();
    }
  }
  if (options.trust_unknown_peers) {
    write_all(io.err, io.err,
              "zun listen: ZUN_TRUST_LOOPBACK is set: connections whose owner cannot be told are "
              "accepted\n");
  }
  write_all(io.err, io.err,
            "listening as " + args.id + " on 127.0.0.1:" + std::to_string(listener.port()) + "\n");

  ListenHandlers handlers;
  handlers.message = [&](const InboundMessage& message) {
    return write_all(io.out, io.err, args.json ? message_json(message) : render_message(message));
  };
  handlers.notice = [&](std::string_view line) {
    write_all(io.err, io.err, "zun listen: " + std::string(line) + "\n");
  };
  ListenLimits limits;
  if (args.once) {
    limits.max_messages = 1;
  }
  if (args.timeout) {
    constexpr double kCentury = 100.0 * 365 * 24 * 3600;  // beyond it, as good as no time-out
    limits.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(std::min(*args.timeout, kCentury)));
  }
  const ListenSummary summary = listener.run(handlers, limits);
  if (summary.handler_failed || (summary.timed_out && summary.passed_on == 0)) {
    return kExitFailed;
  }
  return kExitOk;
}

struct InboxArgs {
  std::optional<std::string> id;
  bool peek = false;
  std::int64_t max = 0;  // 0: every pending message
  bool json = false;
};

// How long an inbox waits for another reader of the same owl (a hook, another inbox) to finish.
constexpr std::chrono::milliseconds kInboxLockWait{5000};

// The owl an inbox or ack names: the ID given, else $OWL. Nothing, with the usage error
// written, when there is none or it is not an owl id.
std::optional<std::string> owl_of(const std::optional<std::string>& given, std::string_view command,
                                  const Streams& io, int& status) {
  std::string id;
  if (given) {
    id = *given;
  } else if (const auto owl = env_var("OWL"); owl.has_value()) {
    id = owl.value();
  } else {
    status = io.usage(std::string(command) + " requires an ID when OWL is not set");
    return std::nullopt;
  }
  if (!is_owl_id(id)) {
    status = io.usage("not an owl id: " + debug_quote(id));
    return std::nullopt;
  }
  return id;
}

int inbox_command(const InboxArgs& args, const Streams& io) {
  int status = kExitUsage;
  const std::optional<std::string> id = owl_of(args.id, "inbox", io, status);
  if (!id) {
    return status;
  }
  const auto render = [&](const InboundMessage& message) {
    return args.json ? message_json(message) : render_message(message);
  };
  if (args.peek) {
    const auto messages = peek_messages(*id, args.max);
    if (!messages.has_value()) {
      write_all(io.err, io.err, "error: " + messages.error().message + "\n");
      return kExitFailed;
    }
    std::string text =
        messages.value().empty() && !args.json ? "no messages for " + *id + "\n" : "";
    for (const InboundMessage& message : messages.value()) {
      text += render(message);
    }
    return write_all(io.out, io.err, text) ? kExitOk : kExitFailed;
  }

  auto inbox = open_inbox(*id, kInboxLockWait);
  if (!inbox.has_value()) {
    write_all(io.err, io.err, "error: " + inbox.error().message + "\n");
    return kExitFailed;
  }
  const auto messages = take_pending(inbox.value(), args.max);
  if (!messages.has_value()) {
    write_all(io.err, io.err, "error: " + messages.error().message + "\n");
    return kExitFailed;
  }
  if (messages.value().empty()) {
    return write_all(io.out, io.err, args.json ? "" : "no messages for " + *id + "\n")
               ? kExitOk
               : kExitFailed;
  }
  // Each message is marked delivered only after its text was written and flushed, one by one,
  // so that an inbox that is killed shows at most one again; what could not be written stays
  // pending.
  for (const InboundMessage& message : messages.value()) {
    if (!write_all(io.out, io.err, render(message))) {
      keep_waiting(inbox.value());  // what was read but not shown waits again
      return kExitFailed;
    }
    const std::array<std::int64_t, 1> shown = {message.spool_id};
    if (const auto marked = mark_shown(inbox.value(), shown); !marked.has_value()) {
      write_all(io.err, io.err, "error: " + marked.error().message + "\n");
      return kExitFailed;
    }
  }
  return kExitOk;
}

struct AckArgs {
  std::vector<std::string> words;  // [ID] MSGID...
  bool json = false;
};

// A spool id: decimal digits, at least one, no sign.
std::optional<std::int64_t> message_id(std::string_view text) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoll(std::string(text));
}

int ack_command(const AckArgs& args, const Streams& io) {
  // The first word is the owl's id when it is not a message id, or when $OWL does not name one.
  std::optional<std::string> given;
  std::size_t first = 0;
  if (!args.words.empty() &&
      (!message_id(args.words[0]) || (!env_var("OWL").has_value() && args.words.size() > 1))) {
    given = args.words[0];
    first = 1;
  }
  int status = kExitUsage;
  const std::optional<std::string> id = owl_of(given, "ack", io, status);
  if (!id) {
    return status;
  }
  std::vector<std::int64_t> ids;
  for (std::size_t i = first; i < args.words.size(); ++i) {
    const auto number = message_id(args.words[i]);
    if (!number) {
      return io.usage("not a message id: " + debug_quote(args.words[i]));
    }
    ids.push_back(*number);
  }
  if (ids.empty()) {
    return io.usage("ack requires the ids of the messages to mark delivered");
  }
  const auto marked = ack_messages(*id, ids);
  if (!marked.has_value()) {
    write_all(io.err, io.err, "error: " + marked.error().message + "\n");
    return kExitFailed;
  }
  nlohmann::ordered_json json;
  json["id"] = *id;
  json["acknowledged"] = marked.value();
  const std::string human =
      "acknowledged " + std::to_string(marked.value()) + " of " + std::to_string(ids.size()) +
      " for " + *id +
      (marked.value() < std::ssize(ids) ? " (the others were not pending)\n" : "\n");
  return io.report(args.json, json.dump(), human, kExitOk);
}

// After the doctor's report: the folders of the home that other accounts can reach, made
// owner-only with --fix; nothing when there are none.
std::string folder_access_line(bool fix) {
  const std::vector<std::filesystem::path> exposed = exposed_folders();
  if (exposed.empty()) {
    return {};
  }
  const auto joined = [](const std::vector<std::filesystem::path>& folders) {
    std::string text;
    for (const auto& folder : folders) {
      text += (text.empty() ? "" : ", ") + path_to_utf8(folder);
    }
    return text;
  };
  if (!fix) {
    return "other accounts can reach " + joined(exposed) +
           " (zun doctor --fix makes them owner-only)\n";
  }
  const std::vector<std::filesystem::path> failed = make_private(exposed);
  if (!failed.empty()) {
    return "could not make " + joined(failed) + " owner-only\n";
  }
  return "made " + joined(exposed) + " owner-only\n";
}

int whoami_command(bool json, const Streams& io) {
  const Result<WhoamiOutcome> result = whoami_result();
  if (!result.has_value()) {
    write_all(io.err, io.err, "error: " + result.error().message + "\n");
    return kExitFailed;
  }
  const WhoamiOutcome& outcome = result.value();
  return io.report(json, to_json(outcome), outcome.owl_id + (outcome.is_live ? " (live)\n" : "\n"),
                   kExitOk);
}

}  // namespace

int run_zun(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err,
            bool color) {
  const Streams io{in, out, err};
  CLI::App app(
      "Lets coding-agent sessions on one machine (owls) find each other and pass "
      "messages.",
      "zun");
  app.set_version_flag("--version", std::string("zun ") + ZUN_VERSION);
  app.allow_windows_style_options(false);  // "/docs" is a word of a message, on Windows too
  app.require_subcommand(1);

  struct {
    bool online = false;
    bool live = false;
    bool psyche = false;
    bool json = false;
  } list;
  CLI::App* list_cmd = app.add_subcommand("list", "List the owls, online first");
  list_cmd->add_flag("--online", list.online, "Only the owls that are online");
  list_cmd->add_flag("--live", list.live, "Only the owls in the live state");
  list_cmd->add_flag("--psyche", list.psyche, "Include psyche owls");
  list_cmd->add_flag("--json", list.json, "Print the outcome as JSON");

  SendArgs send;
  CLI::App* send_cmd =
      app.add_subcommand("send", "Send a message to an owl, or to every owl online");
  send_cmd
      ->add_option("TARGET MESSAGE", send.words,
                   "The owl to send to, then the message's words (- reads standard input)")
      ->required();
  send_cmd->add_flag("--all", send.all, "Send to every owl online but the sender");
  send_cmd->add_option("--from", send.from, "The sender's id (default: $OWL)");
  send_cmd->add_flag("--json", send.json, "Print the outcome as JSON");

  struct {
    std::optional<std::string> id;
    bool all = false;
    bool json = false;
  } stop;
  CLI::App* stop_cmd = app.add_subcommand("stop", "Stop an owl, or all of them");
  stop_cmd->add_option("ID", stop.id, "The owl to stop");
  stop_cmd->add_flag("--all", stop.all, "Stop every owl");
  stop_cmd->add_flag("--json", stop.json, "Print the outcome as JSON");

  struct {
    bool fix = false;
    bool json = false;
  } doctor;
  CLI::App* doctor_cmd = app.add_subcommand("doctor", "Check the zun home, perches and spools");
  doctor_cmd->add_flag("--fix", doctor.fix, "Remove what dead processes left behind");
  doctor_cmd->add_flag("--json", doctor.json, "Print the outcome as JSON");

  ListenArgs listen;
  CLI::App* listen_cmd =
      app.add_subcommand("listen", "Be the owl ID: receive its messages until stopped");
  listen_cmd->add_option("ID", listen.id, "The owl to be")->required();
  listen_cmd->add_option("--port", listen.port, "The port on 127.0.0.1 (default: any free one)");
  listen_cmd->add_flag("--once", listen.once, "Stop after one message");
  listen_cmd->add_option("--timeout", listen.timeout, "Stop after this many seconds")
      ->check(CLI::PositiveNumber);
  listen_cmd->add_flag("--json", listen.json, "Print each message as one line of JSON");

  InboxArgs inbox;
  CLI::App* inbox_cmd =
      app.add_subcommand("inbox", "Print and take the messages waiting for an owl");
  inbox_cmd->add_option("ID", inbox.id, "The owl (default: $OWL)");
  inbox_cmd->add_flag("--peek", inbox.peek, "Leave the messages waiting");
  inbox_cmd->add_option("--max", inbox.max, "Take at most this many messages")
      ->check(CLI::PositiveNumber);
  inbox_cmd->add_flag("--json", inbox.json, "Print each message as one line of JSON");

  AckArgs ack;
  CLI::App* ack_cmd =
      app.add_subcommand("ack", "Mark messages that were looked at with --peek delivered");
  ack_cmd->add_option("ID MSGID", ack.words, "The owl (default: $OWL), then the message ids")
      ->required();
  ack_cmd->add_flag("--json", ack.json, "Print the outcome as JSON");

  bool whoami_json = false;
  CLI::App* whoami_cmd = app.add_subcommand("whoami", "Print the owl that $OWL names");
  whoami_cmd->add_flag("--json", whoami_json, "Print the outcome as JSON");

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    std::ostringstream text;
    std::ostringstream errors;
    const int code = app.exit(error, text, errors);
    if (code == 0) {
      return write_all(out, err, text.str()) ? kExitOk : kExitFailed;
    }
    write_all(err, err, errors.str());
    return kExitUsage;
  }

  try {
    if (*list_cmd) {
      const ListOutcome outcome = list_result(list.online, list.live, list.psyche);
      return io.report(list.json, to_json(outcome), render_list(outcome, color), kExitOk);
    }
    if (*send_cmd) {
      return send_command(send, io);
    }
    if (*stop_cmd) {
      const Result<StopOutcome> result =
          stop_result(stop.id ? std::optional<std::string_view>(*stop.id) : std::nullopt, stop.all);
      if (!result.has_value()) {
        return io.usage(result.error().message);
      }
      return io.report(stop.json, to_json(result.value()), render_stop(result.value()), kExitOk);
    }
    if (*listen_cmd) {
      return listen_command(listen, io);
    }
    if (*inbox_cmd) {
      return inbox_command(inbox, io);
    }
    if (*whoami_cmd) {
      return whoami_command(whoami_json, io);
    }
    if (*ack_cmd) {
      return ack_command(ack, io);
    }
    const DoctorOutcome outcome = doctor_result(doctor.fix);
    return io.report(doctor.json, to_json(outcome),
                     render_doctor(outcome, color) + folder_access_line(doctor.fix),
                     outcome.fail_count == 0 ? kExitOk : kExitFailed);
  } catch (const FatalStop& stop_error) {
    write_all(err, err, std::string("error: ") + stop_error.what() + "\n");
    return kExitFailed;
  }
}

}  // namespace zun::cli
