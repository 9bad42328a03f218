#include "cli/render.h"

#include <gtest/gtest.h>

namespace zun::cli {
namespace {

TEST(Render, ListAlignsColumnsByCharacters) {
  const ListOutcome outcome{{{"\xC3\xA9t\xC3\xA9", 12, "listener", true, false}},
                            {{"b", 0, "live", false, true}}};
  EXPECT_EQ(render_list(outcome, false),
            "ID   STATE     PENDING  LIVE  STATUS\n"
            "\xC3\xA9t\xC3\xA9  listener  12       no    online\n"
            "b    live      0        yes   offline\n");
  EXPECT_NE(render_list(outcome, true).find("\x1b[32monline\x1b[0m"), std::string::npos);
  EXPECT_EQ(render_list({}, true), "no owls in the owlery\n");
}

TEST(Render, SendStopAndDoctorTexts) {
  EXPECT_EQ(render_send({"x", SendStatus::Sent, false}), "sent to x\n");
  EXPECT_EQ(render_send({"x", SendStatus::Queued, true}), "queued for x (not online)\n");
  EXPECT_EQ(render_send({"x", SendStatus::NoPerch, false}), "no perch named x\n");
  EXPECT_EQ(render_send({"x", SendStatus::EmptyMessage, false}), "message is empty\n");
  EXPECT_EQ(render_stop({{"a", "b"}, StopMode::All}), "stopped a\nstopped b\n");
  EXPECT_EQ(render_stop({{}, StopMode::All}), "no owls to stop\n");
  const DoctorOutcome doctor{
      {{"zun layout", "fail", "missing: pulses"}, {"env vars", "pass", "ok"}}, 1, 0, 1};
  EXPECT_EQ(render_doctor(doctor, false),
            "[fail] zun layout: missing: pulses\n[pass] env vars: ok\n"
            "summary: 1 pass, 0 warn, 1 fail\n");
}

}  // namespace
}  // namespace zun::cli
