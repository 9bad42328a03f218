#include "common/error.h"

#include "common/text.h"

namespace zun {

std::string to_debug_string(const ErrorText& error) {
  return debug_quote(error.message);
}

void fatal_stop(std::string_view fixed_text) {
  throw FatalStop(std::string(fixed_text));
}

void fatal_stop(std::string_view fixed_text, std::string_view cause) {
  std::string report(fixed_text);
  report += ": ";
  report += cause;
  throw FatalStop(report);
}

std::string to_debug_string(const EnvError& error) {
  if (error.kind == EnvError::Kind::NotPresent) {
    return "NotPresent";
  }
  return "NotUnicode(" + debug_quote(error.raw) + ")";
}

}  // namespace zun
