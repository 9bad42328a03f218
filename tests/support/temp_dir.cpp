#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "common/path_text.h"

namespace zun::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    const std::string name = "zun-test-" + std::to_string(random()) + "-" +
                             std::to_string(now % 1000000) + "-" + std::to_string(counter++);
    path_ = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::create_directory(path_)) {
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

TempHome::TempHome()
    : zun_home_("ZUN_HOME", path_to_utf8(dir_.path() / "home")),
      local_app_data_("LOCALAPPDATA", path_to_utf8(dir_.path() / "local-app-data")),
      user_profile_("USERPROFILE", path_to_utf8(dir_.path() / "profile")) {}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ASSERT_FALSE(out.fail()) << path;
}

std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zun::testing
