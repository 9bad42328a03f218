#include "cli/zun.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "cli/commands.h"
#include "common/error.h"

namespace zun::cli {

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

  ListArgs list;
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

  RingArgs ring;
  CLI::App* ring_cmd =
      app.add_subcommand("ring", "Send a message to an owl and wait for its reply");
  ring_cmd
      ->add_option("TARGET MESSAGE", ring.words,
                   "The owl to ring, then the message's words (- reads standard input)")
      ->required();
  ring_cmd->add_option("--from", ring.from,
                       "The sender's id, whom the reply is for (default: $OWL)");
  ring_cmd->add_option("--timeout", ring.timeout, "Wait at most this many seconds (default: 60)")
      ->check(CLI::PositiveNumber);
  ring_cmd->add_flag("--json", ring.json, "Print the outcome as JSON");

  StopArgs stop;
  CLI::App* stop_cmd = app.add_subcommand("stop", "Stop an owl, or all of them");
  stop_cmd->add_option("ID", stop.id, "The owl to stop");
  stop_cmd->add_flag("--all", stop.all, "Stop every owl");
  stop_cmd->add_flag("--json", stop.json, "Print the outcome as JSON");

  DoctorArgs doctor;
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
  inbox_cmd->add_flag("--wait", inbox.wait, "Wait until a message is waiting");
  inbox_cmd->add_option("--timeout", inbox.timeout, "With --wait: wait at most this many seconds")
      ->check(CLI::PositiveNumber);
  inbox_cmd->add_flag("--json", inbox.json, "Print each message as one line of JSON");

  AckArgs ack;
  CLI::App* ack_cmd =
      app.add_subcommand("ack", "Mark messages that were looked at with --peek delivered");
  ack_cmd->add_option("ID MSGID", ack.words, "The owl (default: $OWL), then the message ids")
      ->required();
  ack_cmd->add_flag("--json", ack.json, "Print the outcome as JSON");

  bool whoami_json = false;
  CLI::App* whoami_cmd = app.add_subcommand("whoami", "Print the owl this session is");
  whoami_cmd->add_flag("--json", whoami_json, "Print the outcome as JSON");

  JoinArgs join;
  CLI::App* join_cmd =
      app.add_subcommand("join", "Make this agent session the owl ID, without a listener");
  join_cmd->add_option("ID", join.id, "The owl to be (default: $OWL)");
  join_cmd->add_option("--state", join.state, "The owl's state (default: live)");
  join_cmd->add_option("--host-pid", join.host_pid,
                       "The agent host's process (default: the nearest that is not a shell)");
  join_cmd->add_flag("--json", join.json, "Print the outcome as JSON");

  LeaveArgs leave;
  CLI::App* leave_cmd = app.add_subcommand("leave", "Take a joined owl offline; it keeps its mail");
  leave_cmd->add_option("ID", leave.id, "The owl (default: $OWL)");
  leave_cmd->add_flag("--json", leave.json, "Print the outcome as JSON");

  std::string hook_event;
  CLI::App* hook_cmd = app.add_subcommand("hook", "Run one of the agent host's hooks");
  hook_cmd->add_option("EVENT", hook_event, "session-start, prompt, post-tool, stop or session-end")
      ->required();

  HooksArgs hooks;
  CLI::App* hooks_cmd = app.add_subcommand("hooks", "Print, install or uninstall zun's hooks");
  hooks_cmd->add_option("ACTION", hooks.action, "print, install or uninstall")
      ->required()
      ->check(CLI::IsMember({"print", "install", "uninstall"}));
  hooks_cmd->add_flag("--user", hooks.user, "The user's settings (the default)");
  hooks_cmd->add_flag("--project", hooks.project, "The project's settings in this folder");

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
      return list_command(list, color, io);
    }
    if (*send_cmd) {
      return send_command(send, io);
    }
    if (*ring_cmd) {
      return ring_command(ring, io);
    }
    if (*stop_cmd) {
      return stop_command(stop, io);
    }
    if (*listen_cmd) {
      return listen_command(listen, io);
    }
    if (*inbox_cmd) {
      return inbox_command(inbox, io);
    }
    if (*ack_cmd) {
      return ack_command(ack, io);
    }
    if (*whoami_cmd) {
      return whoami_command(whoami_json, io);
    }
    if (*join_cmd) {
      return join_command(join, io);
    }
    if (*leave_cmd) {
      return leave_command(leave, io);
    }
    if (*hook_cmd) {
      return hook_command(hook_event, io);
    }
    if (*hooks_cmd) {
      return hooks_command(hooks, io);
    }
    return doctor_command(doctor, color, io);
  } catch (const FatalStop& stop_error) {
    return io.fail(stop_error.what());
  }
}

}  // namespace zun::cli
