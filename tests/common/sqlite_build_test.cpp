#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

TEST(SqliteBuild, IsRecentAndThreadSafe) {
  EXPECT_GE(sqlite3_libversion_number(), 3051003);
  EXPECT_NE(sqlite3_threadsafe(), 0);
}

}  // namespace
