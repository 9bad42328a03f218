// Who this session is: the owl named by the OWL environment variable, else the owl that the
// session cache holds for ZUN_SESSION_ID, and whether its perch's record says it is in the live
// state.
#pragma once

#include "common/error.h"
#include "owl/outcome.h"

namespace zun {

// Errors: an OWL that is not an owl id; neither OWL nor a session the cache knows ("not an owl:
// run zun join ID or start the session with zun's hooks"). `is_live` is false for an id that
// names no perch or a perch without a readable record.
Result<WhoamiOutcome> whoami_result();

}  // namespace zun
