// Sets or unsets an environment variable for a test's lifetime and restores it after.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zun::testing {

class ScopedEnv {
 public:
  // An absent value unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Sets the variable to a value that is not valid Unicode on this platform: invalid UTF-8 bytes
  // on POSIX, an unpaired surrogate on Windows.
  void set_not_unicode();

 private:
  std::string name_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Sets the process's umask for the object's lifetime (POSIX; nothing where there is none) and
// restores it after.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  unsigned saved_ = 0;
};

}  // namespace zun::testing
