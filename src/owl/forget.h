// Forgetting owls: removing the perch of an owl that is offline, with its record and spool.
//
// An online owl is never forgotten (stop it, or let it leave, first), and one with messages
// waiting only when asked to forget those too. Only real folders are removed: a perch, or an
// owlery, that is a link is left alone, and nothing is followed through one. Forgetting also takes
// the owl's lines out of the session cache and its registry row, when the row names a process that
// is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zun {

struct Forgotten {
  std::string id;
  std::int64_t pending = 0;  // messages that were still waiting

  friend bool operator==(const Forgotten&, const Forgotten&) = default;
};

// Errors: "no perch named " + id; the owl is online; messages wait and `force` is not set (the
// error says how many); the perch cannot be removed (the error says why).
Result<Forgotten> forget_owl(std::string_view id, bool force);

struct Pruning {
  std::chrono::seconds age{0};  // how long a perch and its files have not changed
  bool force = false;           // forget owls whose messages wait too
  bool dry_run = false;         // say what would be forgotten, and forget nothing
};

struct Pruned {
  std::vector<Forgotten> forgotten;  // with `dry_run`, what would be
  std::vector<Forgotten> kept;       // idle long enough, but messages wait (without `force`)
};

// Forgets every offline owl whose perch and files have not changed for `age`; one whose messages
// wait is kept unless `force`. A perch that cannot be removed is left out of both lists and tried
// again by the next prune.
Pruned prune_owls(const Pruning& pruning);

}  // namespace zun
