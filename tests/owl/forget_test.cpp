#include "owl/forget.h"

#include <gtest/gtest.h>

#include <string>

#include "common/spool.h"
#include "support/perch_fixture.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

// A perch that cannot be removed is an error, never reported as forgotten; once it can be, it is.
TEST(Forget, APerchThatCannotBeRemovedIsNotForgotten) {
  const testing::TempHome home;
  const std::filesystem::path perch = home.owlery() / "stuck";
  testing::make_perch(perch, testing::info_record("stuck", "4294967290", "live"), false);
  ASSERT_TRUE(queue_message(home.owlery(), "stuck", "a", "kept").has_value());
  {
    const testing::PinnedFolder pin(perch);
    if (!pin.pinned()) {
      GTEST_SKIP() << "no folder can be pinned here";
    }
    const Result<Forgotten> forgotten = forget_owl("stuck", true);
    ASSERT_FALSE(forgotten.has_value());
    EXPECT_EQ(forgotten.error().message.rfind("cannot remove the perch of stuck: ", 0), 0U)
        << forgotten.error().message;
    EXPECT_TRUE(prune_owls({.force = true}).forgotten.empty());
  }
  const std::vector<Forgotten> pruned = prune_owls({.force = true}).forgotten;
  ASSERT_EQ(pruned.size(), 1U);
  EXPECT_EQ(pruned[0].id, "stuck");
  EXPECT_FALSE(std::filesystem::exists(perch));
}

}  // namespace
}  // namespace zun
