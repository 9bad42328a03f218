// Who this session is: the owl named by the OWL environment variable, and whether its perch's
// record says it is in the live state.
#pragma once

#include "common/error.h"
#include "owl/outcome.h"

namespace zun {

// The error "OWL is not set" when the variable is unset or not valid Unicode. `is_live` is
// false for an id that names no perch or a perch without a readable record.
Result<WhoamiOutcome> whoami_result();

}  // namespace zun
