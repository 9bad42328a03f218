#include "owl/whoami.h"

#include "common/environment.h"
#include "common/owlery.h"
#include "common/perch_record.h"
#include "common/session_cache.h"
#include "common/text.h"

namespace zun {

Result<WhoamiOutcome> whoami_result() {
  std::string id;
  if (const auto owl = env_var("OWL"); owl.has_value() && !owl.value().empty()) {
    if (!is_owl_id(owl.value())) {
      return ErrorText{"OWL is not an owl id: " + debug_quote(owl.value())};
    }
    id = owl.value();
  } else if (const auto session = env_var("ZUN_SESSION_ID"); session.has_value()) {
    id = session_owl(session.value()).value_or("");
  }
  if (id.empty()) {
    return ErrorText{"not an owl: run zun join ID or start the session with zun's hooks"};
  }
  WhoamiOutcome outcome{id, false};
  if (const auto perch = perch_dir(outcome.owl_id)) {
    const auto record = read_info(*perch);
    outcome.is_live = record && record->state == OwlState::Live;
  }
  return outcome;
}

}  // namespace zun
