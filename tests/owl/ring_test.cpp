#include "owl/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include "common/owlery.h"
#include "common/process.h"
#include "common/registry.h"
#include "common/spool.h"
#include "owl/inbox.h"
#include "owl/join.h"
#include "owl/listen.h"
#include "owl/send.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/perch_fixture.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

using namespace std::chrono_literals;

class Ring : public ::testing::Test {
 protected:
  std::filesystem::path perch(const std::string& id) const { return home_.owlery() / id; }

  // An owl joined for this test process as its host: online while the test runs.
  void joined(const std::string& id) {
    JoinRequest request;
    request.id = id;
    request.host_pid = testing::own_pid();
    ASSERT_TRUE(join_owl(request).has_value());
  }

  // Waits until the owl's spool holds a message with this body.
  bool arrives(const std::string& id, const std::string& body) {
    return testing::eventually([&] {
      const std::vector<testing::SpoolRow> rows = testing::spool_rows(perch(id));
      return std::any_of(rows.begin(), rows.end(),
                         [&](const testing::SpoolRow& row) { return row.body == body; });
    });
  }

  testing::TempHome home_;
  std::filesystem::path owlery_ = owlery_dir();
};

// A joined sender waits on its spool and takes the reply alone: an older message from the target
// is not it, and a message from someone else stays waiting.
TEST_F(Ring, AJoinedSenderTakesTheReplyAloneFromItsSpool) {
  joined("a");
  joined("b");
  ASSERT_EQ(send_result("a", "b", "older").value().status, SendStatus::Sent);
  auto ringing = std::async(std::launch::async, [] { return ring_result("b", "a", "question?"); });
  ASSERT_TRUE(arrives("b", "question?"));
  ASSERT_TRUE(send_result("a", "c", "from someone else").has_value());
  ASSERT_EQ(send_result("a", "b", "answer").value().status, SendStatus::Sent);
  const Result<RingOutcome> rung = ringing.get();
  ASSERT_TRUE(rung.has_value()) << rung.error().message;
  EXPECT_EQ(rung.value(), (RingOutcome{"b", RingStatus::SentAndReplied, "answer"}));
  EXPECT_EQ(pending_count(owlery_, "a").value(), 2) << "the older one and c's wait";
  // The question goes into the ringer's history before the answer does, whatever the clock says.
  const auto history = owl_history("a", {});
  ASSERT_TRUE(history.has_value()) << history.error().message;
  ASSERT_EQ(history.value().size(), 2U);
  EXPECT_EQ(history.value()[0].direction, Direction::Sent);
  EXPECT_EQ(history.value()[0].body, "question?");
  EXPECT_EQ(history.value()[1].direction, Direction::Received);
  EXPECT_EQ(history.value()[1].body, "answer");
}

// A sender without a live perch takes it for the wait, as a listener, and leaves it after.
TEST_F(Ring, ASenderWithoutALivePerchListensForTheReplyOnly) {
  joined("b");
  testing::make_perch(perch("a"), std::nullopt, false);
  ASSERT_TRUE(queue_message(owlery_, "a", "b", "older").has_value());
  auto ringing = std::async(std::launch::async, [] { return ring_result("b", "a", "question?"); });
  ASSERT_TRUE(arrives("b", "question?"));
  ASSERT_TRUE(perch_online("a")) << "a listens while it waits";
  ASSERT_TRUE(send_result("a", "c", "from someone else").has_value());
  ASSERT_EQ(send_result("a", "b", "answer").value().status, SendStatus::Sent);
  const Result<RingOutcome> rung = ringing.get();
  ASSERT_TRUE(rung.has_value()) << rung.error().message;
  EXPECT_EQ(rung.value(), (RingOutcome{"b", RingStatus::SentAndReplied, "answer"}));
  EXPECT_FALSE(perch_online("a"));
  EXPECT_EQ(registry_address(owlery_, "a"), std::nullopt);
  EXPECT_EQ(pending_count(owlery_, "a").value(), 2);
}

// The reply is marked delivered only once it was shown: one that could not be shown stays
// waiting, whether the sender waited on its spool or took its perch as a listener.
TEST_F(Ring, AReplyThatCannotBeShownStaysWaiting) {
  joined("b");
  for (const bool sender_joined : {true, false}) {
    const std::string from = sender_joined ? "a" : "c";
    SCOPED_TRACE(from);
    if (sender_joined) {
      joined(from);
    } else {
      testing::make_perch(perch(from), std::nullopt, false);
    }
    const std::string question = "question from " + from;
    auto ringing = std::async(std::launch::async, [&] {
      return ring_result("b", from, question, kRingTimeout,
                         [](const RingOutcome&) { return false; });
    });
    ASSERT_TRUE(arrives("b", question));
    ASSERT_EQ(send_result(from, "b", "answer").value().status, SendStatus::Sent);
    const Result<RingOutcome> rung = ringing.get();
    ASSERT_FALSE(rung.has_value());
    EXPECT_EQ(rung.error().message, "the reply from b could not be shown; it waits for " + from);
    EXPECT_EQ(pending_count(owlery_, from).value(), 1);
  }
}

TEST_F(Ring, WhatSendWouldReportNeedsNoWait) {
  joined("a");
  testing::make_perch(perch("offline"), std::nullopt, false);
  EXPECT_EQ(ring_result("offline", "a", "hi", 50ms).value(),
            (RingOutcome{"offline", RingStatus::Queued, std::nullopt}));
  EXPECT_EQ(ring_result("nobody", "a", "hi", 50ms).value(),
            (RingOutcome{"nobody", RingStatus::NoPerch, std::nullopt}));
  joined("b");
  EXPECT_EQ(ring_result("b", "a", "  ", 50ms).value(),
            (RingOutcome{"b", RingStatus::EmptyMessage, std::nullopt}));
}

TEST_F(Ring, NoReplyInTimeIsAnErrorAndTheLateReplyWaits) {
  joined("a");
  joined("b");
  const Result<RingOutcome> rung = ring_result("b", "a", "anyone?", 300ms);
  ASSERT_FALSE(rung.has_value());
  EXPECT_EQ(rung.error().message, "no reply from b within 0.3 seconds; a later reply waits for a");
  ASSERT_TRUE(send_result("a", "b", "late").has_value());
  EXPECT_EQ(pending_count(owlery_, "a").value(), 1);

  EXPECT_FALSE(ring_result("b", "", "hi", 50ms).has_value()) << "no one to reply to";
  Listener listening = std::move(Listener::open(ListenOptions{"l"})).value();
  const Result<RingOutcome> refused = ring_result("b", "l", "hi", 50ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "owl l has a listener running: the reply goes to it, so ring from another owl");
}

}  // namespace
}  // namespace zun
