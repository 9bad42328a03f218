#include "support/small_fs.h"

namespace zun::testing {

// Windows has no file system a test can mount for itself: the tests that need one skip.
struct SmallFileSystem::State {
  std::filesystem::path none;
};

SmallFileSystem::SmallFileSystem(std::size_t /*bytes*/, bool /*read_only*/)
    : state_(std::make_unique<State>()) {}
SmallFileSystem::~SmallFileSystem() = default;

bool SmallFileSystem::mounted() const {
  return false;
}

const std::filesystem::path& SmallFileSystem::path() const {
  return state_->none;
}

void SmallFileSystem::fill() {}
void SmallFileSystem::release() {}

}  // namespace zun::testing
