// zun hook EVENT, run by the agent host, and zun hooks, which registers those hooks with it.
#include <cstdlib>
#include <thread>

#include "cli/commands.h"
#include "common/path_text.h"
#include "common/process.h"
#include "owl/hook.h"
#include "owl/hook_settings.h"

namespace zun::cli {
namespace {

// A hook that has not finished by then ends at once, having written nothing or all of its
// output, so that the host never waits on it for long.
constexpr std::chrono::milliseconds kHookDeadline{950};

}  // namespace

int hook_command(const std::string& event_word, const Streams& io) {
  const std::optional<HookEvent> event = hook_event(event_word);
  if (!event) {
    return io.usage("not a hook event: " + event_word +
                    " (session-start, prompt, post-tool, stop or session-end)");
  }
  std::thread([] {
    std::this_thread::sleep_for(kHookDeadline);
    std::_Exit(kExitOk);
  }).detach();
  const HookInput input = parse_hook_input(read_all(io.in).value_or(""));
  HookReply reply = run_hook(*event, input, hook_context_from_process());
  const bool written = reply.output.empty() || write_all(io.out, io.err, reply.output);
  finish_hook(reply, written && !reply.output.empty());
  if (!reply.note.empty()) {
    write_all(io.err, io.err, reply.note + "\n");
  }
  return kExitOk;
}

int hooks_command(const HooksArgs& args, const Streams& io) {
  const std::optional<std::filesystem::path> program = current_executable();
  if (!program) {
    return io.fail("cannot tell where this zun program is");
  }
  if (args.action == "print") {
    return write_all(io.out, io.err, hooks_settings_text(*program)) ? kExitOk : kExitFailed;
  }
  if (args.user && args.project) {
    return io.usage("give --user or --project, not both");
  }
  std::filesystem::path file;
  if (args.project) {
    file = project_settings_file(std::filesystem::current_path());
  } else if (const auto user = user_settings_file()) {
    file = *user;
  } else {
    return io.fail("no home folder is set (HOME or USERPROFILE) for the user's settings");
  }
  const bool install = args.action == "install";
  const Result<SettingsChange> change =
      install ? install_hooks(file, *program) : uninstall_hooks(file, *program);
  if (!change.has_value()) {
    return io.fail(change.error().message);
  }
  std::string text;
  if (!change.value().changed) {
    text = install ? "the hooks are installed already in " : "no zun hooks in ";
  } else {
    text = install ? "installed the hooks in " : "uninstalled the hooks from ";
  }
  text += path_to_utf8(file);
  if (change.value().backup) {
    text += " (the old file is " + path_to_utf8(*change.value().backup) + ")";
  }
  return write_all(io.out, io.err, text + "\n") ? kExitOk : kExitFailed;
}

}  // namespace zun::cli
