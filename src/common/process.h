// Process liveness and termination, and whether a perch's owl is online.
//
// zun never asks an owl whether it is alive: it asks the operating system whether the owl's
// process can still be opened. Every test opens and closes its own handle; nothing is kept
// between calls, and any number of threads may call at once. On POSIX, where `kill()` stands in
// for opening a process, a pid of 0 or above 2147483647 is never alive and is never signalled:
// `kill()` would read it as a process group, or as every process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zun {

// Whether this process may open the process with that id for limited query access.
bool process_alive(std::uint32_t pid);

// This process's id, and the id of the process that started it (nothing when it cannot be told).
std::uint32_t current_pid();
std::optional<std::uint32_t> current_parent_pid();

// Ends the process with exit code 1 when this process may open it for termination (SIGKILL on
// POSIX). Reports nothing.
void terminate_process(std::uint32_t pid);

// Whether the owl of a perch counts as online: its "ready" marker exists, and its record has
// no numeric pid, or that pid is alive, or else its parent pid is alive.
bool perch_online(std::string_view owl_id);

}  // namespace zun
