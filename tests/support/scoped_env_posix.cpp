#include <sys/stat.h>

#include <cstdlib>

#include "support/scoped_env.h"

namespace zun::testing {

struct ScopedEnv::Saved {
  std::optional<std::string> value;
};

namespace {

void set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(std::make_unique<Saved>()) {
  if (const char* old = std::getenv(name_.c_str())) {
    saved_->value = old;
  }
  set(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set(name_, saved_->value);
}

void ScopedEnv::set_not_unicode() {
  set(name_, std::string("bad\xFF"));
}

ScopedUmask::ScopedUmask(unsigned mask) : saved_(umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
  umask(static_cast<mode_t>(saved_));
}

}  // namespace zun::testing
