// Stopping owls: the operation behind the stop command.
//
// Stopping one owl ends the process its perch record names (never the parent), leaves a
// "poison" marker, forgets the owl in the session cache and settles the perch. Stopping all owls
// ends every perch's process in two passes 500 ms apart, deletes the session cache and settles
// every perch. A zun listener is first asked to leave (it then keeps and confirms what it has
// received) and given up to 3 seconds before it is terminated. Termination never reaches pid 0,
// pid 1 or this process, nor a process that began more than 2 seconds after the record's
// `started` time: its pid was reused by another process since. Settling keeps a perch whose record
// names any state but working, clearing only its run-time markers and inbox message files; any
// other perch folder is deleted. Failures along the way are passed over; the only error is a
// request that names neither an owl nor all owls.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "owl/outcome.h"

namespace zun {

inline constexpr std::chrono::milliseconds kStopAllPause{500};
inline constexpr std::chrono::milliseconds kListenerLeaveWait{3000};
inline constexpr std::chrono::seconds kStartedSlack{2};

// With `all` set the id is ignored. Without either: the error "stop requires an ID or --all",
// and nothing is touched.
Result<StopOutcome> stop_result(std::optional<std::string_view> id, bool all);

// Deletes "ready", "poison", ".idle-ready" and ".has-messages", and the inbox's files whose
// extension is "msg" (case-sensitive). Everything else stays.
void clear_perch_markers(const std::filesystem::path& perch);

// Clears the markers of a perch whose record names any state but working; deletes any other
// perch folder with everything in it, never following a link (a link is removed itself) and
// never deleting anything that is not a folder.
void settle_perch(const std::filesystem::path& perch);

}  // namespace zun
