// Uses the installed library: an id check, a send to no perch and a list of a temporary home.
#include <cstdio>
#include <string>

#include "common/owlery.h"
#include "owl/list.h"
#include "owl/outcome.h"
#include "owl/send.h"

int main() {
  if (!zun::is_owl_id("agent1") || zun::is_owl_id("..")) {
    return 1;
  }
  const auto sent = zun::send_result("nonexistent-consumer-perch", "consumer", "hello");
  const std::string json = sent.has_value() ? zun::to_json(sent.value()) : sent.error().message;
  const zun::ListOutcome listed = zun::list_result(false, false, false);
  std::printf("%s %zu\n", json.c_str(), listed.online.size() + listed.offline.size());
  return json == R"({"target":"nonexistent-consumer-perch","status":"no_perch","queued":false})"
             ? 0
             : 1;
}
