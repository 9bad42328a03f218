// The session cache: ".session-cache" in the owlery, lines that each end with a TAB and the id
// of the owl they belong to. Other components write the lines; stopping an owl takes its lines
// out, stopping all owls deletes the file. Neither function reports a failure.
#pragma once

#include <string_view>

namespace zun {

// Rewrites the cache without the owl's lines: every kept line ends in one line feed. A cache
// that is missing or not valid UTF-8 is left exactly as it is. The new text replaces the file
// through a rename, so a reader never sees a torn file.
void forget_owl_sessions(std::string_view owl_id);

void clear_session_cache();

}  // namespace zun
