#include <unistd.h>

#include <array>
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

std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  std::string text(name.data());
  return is_valid_utf8(text) ? text : std::string();
}

}  // namespace zun
