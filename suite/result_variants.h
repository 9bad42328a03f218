// The case table of `result_variants`: every case once, in ascending name order.
#pragma once

#include <span>

#include "harness/harness.h"

namespace zun::suite {

std::span<const harness::CaseDescriptor> result_variants_cases();

}  // namespace zun::suite
