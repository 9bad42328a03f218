// Environment variables read as Unicode text.
//
// A variable that is set to something that is not valid Unicode counts as not set; the error
// keeps its raw value so that a fatal stop can show it. On Windows the wide-character API is
// used, never the ANSI code page.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zun {

// The variable's value as UTF-8, or why there is none.
Result<std::string, EnvError> env_var(std::string_view name);

// This computer's host name as UTF-8 (on Windows its DNS host name); empty when it cannot be told.
std::string host_name();

}  // namespace zun
