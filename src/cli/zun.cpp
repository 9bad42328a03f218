#include "cli/zun.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "cli/console.h"
#include "cli/render.h"
#include "common/environment.h"
#include "common/error.h"
#include "common/owlery.h"
#include "common/text.h"
#include "owl/doctor.h"
#include "owl/list.h"
#include "owl/send.h"
#include "owl/stop.h"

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
  std::string target;
  std::vector<std::string> words;
  std::optional<std::string> from;
  bool json = false;
};

int send_command(const SendArgs& args, const Streams& io) {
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
  std::string from;
  if (args.from) {
    from = *args.from;
  } else if (const auto owl = env_var("OWL"); owl.has_value() && is_owl_id(owl.value())) {
    from = owl.value();
  }
  const Result<SendOutcome> result = send_result(args.target, from, body);
  if (!result.has_value()) {
    write_all(io.err, io.err, "error: " + result.error().message + "\n");
    return kExitFailed;
  }
  const SendOutcome& outcome = result.value();
  const bool done = outcome.status == SendStatus::Sent || outcome.status == SendStatus::Queued;
  return io.report(args.json, to_json(outcome), render_send(outcome), done ? kExitOk : kExitFailed);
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
  CLI::App* send_cmd = app.add_subcommand("send", "Send a message to an owl");
  send_cmd->add_option("TARGET", send.target, "The owl to send to")->required();
  send_cmd->add_option("MESSAGE", send.words, "The message's words, or - to read standard input")
      ->required();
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
    const DoctorOutcome outcome = doctor_result(doctor.fix);
    return io.report(doctor.json, to_json(outcome), render_doctor(outcome, color),
                     outcome.fail_count == 0 ? kExitOk : kExitFailed);
  } catch (const FatalStop& stop_error) {
    write_all(err, err, std::string("error: ") + stop_error.what() + "\n");
    return kExitFailed;
  }
}

}  // namespace zun::cli
