// Uses the installed library: an id check, a record's JSON, and a list of a temporary home.
#include <cstdio>
#include <string>

#include "common/owlery.h"
#include "owl/list.h"
#include "owl/outcome.h"

int main() {
  if (!zun::is_owl_id("agent1") || zun::is_owl_id("..")) {
    return 1;
  }
  const std::string json = zun::to_json(zun::SendOutcome{"test", zun::SendStatus::NoPerch, false});
  const zun::ListOutcome listed = zun::list_result(false, false, false);
  std::printf("%s %zu\n", json.c_str(), listed.online.size() + listed.offline.size());
  return json == R"({"target":"test","status":"no_perch","queued":false})" ? 0 : 1;
}
