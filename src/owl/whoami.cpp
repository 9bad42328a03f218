#include "owl/whoami.h"

#include "common/environment.h"
#include "common/owlery.h"
#include "common/perch_record.h"

namespace zun {

Result<WhoamiOutcome> whoami_result() {
  const auto owl = env_var("OWL");
  if (!owl.has_value()) {
    return ErrorText{"OWL is not set"};
  }
  WhoamiOutcome outcome{owl.value(), false};
  if (const auto perch = perch_dir(outcome.owl_id)) {
    const auto record = read_info(*perch);
    outcome.is_live = record && record->state == OwlState::Live;
  }
  return outcome;
}

}  // namespace zun
