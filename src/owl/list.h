// Listing the owls: the operation behind the list command.
//
// Walks the owlery's folders in ascending byte order of their UTF-8 names and judges each perch
// online or offline by its "ready" marker and the liveness of its record's pid or parent pid.
// Perches of the states spine, touch and working are never listed, psyche ones only on request;
// a perch without a readable record is listed only when online. Nothing here fails: what cannot
// be read is left out or counted as nothing. Each perch's record is read once per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/outcome.h"

namespace zun {

ListOutcome list_result(bool online_only, bool live_only, bool include_psyche);

// A perch as `list_everything` finds it: its entry, and why the default list leaves it out
// (empty when it does not).
struct FoundOwl {
  ListEntry entry;
  std::string hidden;  // "state spine", "psyche (zun list --psyche)", "no readable record", ...

  friend bool operator==(const FoundOwl&, const FoundOwl&) = default;
};

// Every perch in the owlery, each one that can take mail, online ones first, in the byte order
// of their names, each with why `list_result(false, false, false)` would leave it out.
std::vector<FoundOwl> list_everything();

// When the owl last showed a sign: the newest change of its perch and the files in it, in seconds
// since 1970; nothing for an id that names no perch.
std::optional<std::int64_t> last_seen(std::string_view owl_id);

}  // namespace zun
