#include <cstdlib>
#include <string>

#include "common/environment.h"
#include "common/text.h"

namespace zun {

Result<std::string, EnvError> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return EnvError{EnvError::Kind::NotPresent, {}};
  }
  std::string text(value);
  if (!is_valid_utf8(text)) {
    return EnvError{EnvError::Kind::NotUnicode, std::move(text)};
  }
  return text;
}

}  // namespace zun
