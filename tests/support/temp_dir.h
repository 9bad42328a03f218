// Test helpers: a fresh temporary folder per test, and a zun home inside one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace zun::testing {

// A new, empty folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary folder that ZUN_HOME names for the fixture's lifetime; LOCALAPPDATA and
// USERPROFILE are pointed into it too, so that nothing can reach the user's real home.
class TempHome {
 public:
  TempHome();

  // Where ZUN_HOME points: "home" inside the temporary folder, not yet created.
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path owlery() const { return home() / "owlery"; }
  // The temporary folder around the home, for canary files outside it.
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv zun_home_;
  ScopedEnv local_app_data_;
  ScopedEnv user_profile_;
};

// Writes a file, creating its folder; fails the test on error.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::optional<std::string> slurp(const std::filesystem::path& path);

}  // namespace zun::testing
