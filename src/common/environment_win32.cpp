#include <windows.h>

#include <string>

#include "common/environment.h"
#include "common/text.h"

namespace zun {

Result<std::string, EnvError> env_var(std::string_view name) {
  const std::wstring wide_name = utf8_to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return EnvError{EnvError::Kind::NotPresent, {}};
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // the size needed, terminating NUL included
  }
  if (!is_valid_utf16(value)) {
    return EnvError{EnvError::Kind::NotUnicode, wide_to_utf8(value)};
  }
  return wide_to_utf8(value);
}

std::string host_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);  // the size, NUL included
  if (size == 0) {
    return {};
  }
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return {};
  }
  name.resize(size);
  return is_valid_utf16(name) ? wide_to_utf8(name) : std::string();
}

}  // namespace zun
