#include "common/reader_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace zun {
namespace {

using namespace std::chrono_literals;

TEST(ReaderLock, OneReaderAtATimeUntilItGoes) {
  testing::TempDir dir;
  std::optional<ReaderLock> first = ReaderLock::take(dir.path(), 0ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(ReaderLock::take(dir.path(), 50ms).has_value()) << "held by the first";
  testing::TempDir other;
  EXPECT_TRUE(ReaderLock::take(other.path(), 0ms).has_value()) << "another perch is free";
  first.reset();
  EXPECT_TRUE(ReaderLock::take(dir.path(), 0ms).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".reader")) << "the file stays";
  EXPECT_FALSE(ReaderLock::take(dir.path() / "missing", 0ms).has_value());
}

}  // namespace
}  // namespace zun
