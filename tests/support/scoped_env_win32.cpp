#include <windows.h>

#include <vector>

#include "common/text.h"
#include "support/scoped_env.h"

namespace zun::testing {

struct ScopedEnv::Saved {
  std::optional<std::wstring> value;
};

namespace {

void set(const std::string& name, const std::optional<std::wstring>& value) {
  SetEnvironmentVariableW(utf8_to_wide(name).c_str(), value ? value->c_str() : nullptr);
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(std::make_unique<Saved>()) {
  const std::wstring wide = utf8_to_wide(name_);
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size > 0) {
    std::vector<wchar_t> buffer(size);
    GetEnvironmentVariableW(wide.c_str(), buffer.data(), size);
    saved_->value = std::wstring(buffer.data());
  }
  set(name_, value ? std::optional<std::wstring>(utf8_to_wide(*value)) : std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  set(name_, saved_->value);
}

void ScopedEnv::set_not_unicode() {
  set(name_, std::wstring(L"bad\xD800"));
}

ScopedUmask::ScopedUmask(unsigned /*mask*/) {}
ScopedUmask::~ScopedUmask() = default;

}  // namespace zun::testing
