// The session cache: ".session-cache" in the owlery, lines that each end with a TAB and the id
// of the owl they belong to. zun writes a session's line as its session id, a TAB and the owl id
// when the session joins, and finds a session's owl by it; other components write lines too.
// Stopping an owl takes its lines out, stopping all owls deletes the file. No function here
// reports a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zun {

// Rewrites the cache without the owl's lines: every kept line ends in one line feed. A cache
// that is missing or not valid UTF-8 is left exactly as it is. The new text replaces the file
// through a rename, so a reader never sees a torn file.
void forget_owl_sessions(std::string_view owl_id);

void clear_session_cache();

// Adds the line "session_id TAB owl_id" unless the cache holds it already. A session id that
// holds a TAB or a line break has no line; a cache that is not valid UTF-8 is left alone.
void remember_owl_session(std::string_view session_id, std::string_view owl_id);

// The owl of the session: what follows the last TAB of the last line whose text before that TAB
// is the session id.
std::optional<std::string> session_owl(std::string_view session_id);

}  // namespace zun
