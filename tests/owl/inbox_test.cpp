#include "owl/inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/spool.h"
#include "support/perch_fixture.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

using std::chrono::milliseconds;

// Waiting tells a message that is there from a time that ran out, and both from an owl that is
// not there at all, which no time-out could mend.
TEST(WaitForMessages, TellsAMessageFromATimeOutFromNoPerch) {
  const testing::TempHome home;
  const std::filesystem::path perch = home.owlery() / "waits";
  testing::make_perch(perch, testing::info_record("waits", "4294967290", "live"), false);

  const Result<bool> nothing = wait_for_messages("waits", milliseconds(50));
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message;
  EXPECT_FALSE(nothing.value());

  ASSERT_TRUE(queue_message(home.owlery(), "waits", "a", "hello").has_value());
  const Result<bool> one = wait_for_messages("waits", milliseconds(60'000));
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_TRUE(one.value());

  const Result<bool> ghost = wait_for_messages("waitz", milliseconds(60'000));
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().message, "no perch named waitz; did you mean 'waits'?");
}

}  // namespace
}  // namespace zun
