#include "owl/send.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/owlery.h"
#include "common/path_text.h"
#include "common/text.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/perch_fixture.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

using testing::LoopbackListener;
using testing::SpoolRow;

// The frame of "hello" from "test-from": the length 29, then the payload.
std::string hello_frame() {
  return std::string("\0\0\0\x1D", 4) + "__REPLY_TO__:test-from\nhello\n";
}

class Send : public ::testing::Test {
 protected:
  std::filesystem::path perch(const std::string& id) const { return home_.owlery() / id; }

  // A perch that is online by its "ready" marker alone, or offline without one.
  void online_perch(const std::string& id) { testing::make_perch(perch(id), std::nullopt, true); }
  void offline_perch(const std::string& id) {
    testing::make_perch(perch(id), testing::info_record(id, "2147483000", "listener"), false);
  }

  SendOutcome send(const std::string& target, const std::string& from, const std::string& body) {
    Result<SendOutcome> result = send_result(target, from, body);
    EXPECT_TRUE(result.has_value()) << (result.has_value() ? "" : result.error().message);
    return result.has_value() ? result.value() : SendOutcome{};
  }

  testing::TempHome home_;
  std::filesystem::path owlery_ = owlery_dir();
};

TEST_F(Send, FramesReachTheRegisteredListenerByteForByte) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    LoopbackListener listener(ip);
    if (!listener.listening()) {
      continue;  // no IPv6 on this machine
    }
    online_perch("online");
    offline_perch("offline");
    testing::register_agent(owlery_, "online", listener.address(), testing::own_pid());
    testing::register_agent(owlery_, "offline", listener.address(), testing::own_pid());

    EXPECT_EQ(send("online", "test-from", "hello"),
              (SendOutcome{"online", SendStatus::Sent, false}));
    EXPECT_EQ(send("offline", "", " hello\n"), (SendOutcome{"offline", SendStatus::Queued, true}));
    const auto frames = listener.received(2);
    ASSERT_EQ(frames.size(), 2U) << ip;
    EXPECT_EQ(frames[0], hello_frame()) << ip;
    EXPECT_EQ(frames[1], std::string("\0\0\0\x06", 4) + "hello\n") << ip;
    EXPECT_TRUE(testing::spool_rows(perch("online")).empty()) << "never both ways";
    EXPECT_TRUE(testing::spool_rows(perch("offline")).empty());
  }
}

TEST_F(Send, FrameHeaderAndPayload) {
  EXPECT_EQ(frame_payload("test-from", "hello"), "__REPLY_TO__:test-from\nhello\n");
  EXPECT_EQ(frame_payload_size("test-from", "hello"), 29U);
  EXPECT_EQ(frame_payload("", "hello"), "hello\n");
  EXPECT_EQ(frame_header(29), std::string("\0\0\0\x1D", 4));
  EXPECT_EQ(frame_header(0x01020304), "\x01\x02\x03\x04");
  EXPECT_EQ(frame_header(0xFFFFFFFFULL), "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(frame_header(0x100000000ULL), std::nullopt) << "does not fit the length field";
}

TEST_F(Send, WithoutAUsableListenerTheMessageGoesToTheSpool) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  const std::string port = std::to_string(listener.port());
  const struct {
    const char* what;
    bool online;
    std::optional<std::string> address;  // absent: no registry row
    SendStatus status;
  } cases[] = {
      {"online, no registry row", true, std::nullopt, SendStatus::Sent},
      {"offline, no registry row", false, std::nullopt, SendStatus::Queued},
      {"a host name", true, "localhost:" + port, SendStatus::Sent},
      {"not an address", false, "somewhere", SendStatus::Queued},
      {"IPv6 without brackets", true, "::1:" + port, SendStatus::Sent},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "perch" + std::to_string(n++);
    c.online ? online_perch(id) : offline_perch(id);
    if (c.address) {
      testing::register_agent(owlery_, id, *c.address, testing::own_pid());
    }
    EXPECT_EQ(send(id, "me", "hi").status, c.status) << c.what;
    EXPECT_EQ(testing::spool_rows(perch(id)), (std::vector<SpoolRow>{{"me", "hi"}})) << c.what;
    EXPECT_TRUE(std::filesystem::exists(perch(id) / ".has-messages")) << c.what;
  }
  EXPECT_EQ(listener.accepted(), 0U) << "no host name is resolved";
}

// A listener that says it confirms (its marker names the registered pid) must answer "kept";
// anything else, or nothing within the deadline, sends the message to the spool. Without the
// marker the frame is written and the connection closed, as before.
TEST_F(Send, AConfirmingListenerMustAnswerKept) {
  const struct {
    const char* what;
    bool marker;
    std::string answer;
    bool spooled;
  } cases[] = {
      {"confirmed", true, "kept", false},
      {"other bytes", true, "nope", true},
      {"too few bytes", true, "kep", true},
      {"closed unanswered", true, "", true},
      {"no marker: nothing is read", false, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "perch" + std::to_string(n++);
    LoopbackListener listener("127.0.0.1", LoopbackListener::Mode::AnswerFrame, c.answer);
    ASSERT_TRUE(listener.listening());
    online_perch(id);
    testing::register_agent(owlery_, id, listener.address(), testing::own_pid());
    if (c.marker) {
      testing::write_file(perch(id) / ".confirms", std::to_string(testing::own_pid()) + "\n");
    }
    EXPECT_EQ(send(id, "me", "hi").status, SendStatus::Sent) << c.what;
    EXPECT_EQ(listener.received(1).size(), 1U) << c.what;
    EXPECT_EQ(testing::spool_rows(perch(id)).size(), c.spooled ? 1U : 0U) << c.what;
  }
  // A marker that names another process than the registry row is not this listener's.
  LoopbackListener listener("127.0.0.1", LoopbackListener::Mode::AnswerFrame, "");
  online_perch("other");
  testing::register_agent(owlery_, "other", listener.address(), testing::own_pid());
  testing::write_file(perch("other") / ".confirms", "1\n");
  EXPECT_EQ(send("other", "me", "hi").status, SendStatus::Sent);
  EXPECT_TRUE(testing::spool_rows(perch("other")).empty());
}

TEST_F(Send, ARegisteredProcessThatIsGoneGetsNothingAndLosesItsRow) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  offline_perch("dead");
  testing::register_agent(owlery_, "dead", listener.address(), testing::kUnusedPid);
  EXPECT_EQ(send("dead", "me", "for dead only").status, SendStatus::Queued);
  EXPECT_EQ(listener.accepted(), 0U) << "another process may hold the old port";
  EXPECT_FALSE(testing::registered(owlery_, "dead"));
  EXPECT_EQ(testing::spool_rows(perch("dead")), (std::vector<SpoolRow>{{"me", "for dead only"}}));
}

TEST_F(Send, ARefusedConnectionDropsTheRowOfADeadProcessOnly) {
  const testing::RefusingPort port;
  const std::string refused = port.address();
  online_perch("dead");
  online_perch("alive");
  testing::register_agent(owlery_, "dead", refused, testing::kUnusedPid);
  testing::register_agent(owlery_, "alive", refused, testing::own_pid());

  EXPECT_EQ(send("dead", "me", "one").status, SendStatus::Sent);
  EXPECT_EQ(send("alive", "me", "two").status, SendStatus::Sent);
  EXPECT_FALSE(testing::registered(owlery_, "dead"));
  EXPECT_TRUE(testing::registered(owlery_, "alive"));
  EXPECT_EQ(testing::spool_rows(perch("dead")), (std::vector<SpoolRow>{{"me", "one"}}));
  EXPECT_EQ(testing::spool_rows(perch("alive")), (std::vector<SpoolRow>{{"me", "two"}}));
}

// A listener that accepts and never reads must not hold a send: the writes share a deadline and
// the message then goes to the spool.
TEST_F(Send, AListenerThatStopsReadingCostsTheDeadlineNotTheMessage) {
  LoopbackListener listener("127.0.0.1", LoopbackListener::Mode::NeverRead);
  ASSERT_TRUE(listener.listening());
  offline_perch("stuck");
  testing::register_agent(owlery_, "stuck", listener.address(), testing::own_pid());
  const std::string body(32 << 20, 'x');  // far more than the socket buffers hold
  EXPECT_EQ(send("stuck", "me", body).status, SendStatus::Queued);
  const auto rows = testing::spool_rows(perch("stuck"));
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].body.size(), body.size());
  EXPECT_TRUE(testing::registered(owlery_, "stuck")) << "the listener is alive";
}

TEST_F(Send, BodiesAreTrimmedOfUnicodeWhiteSpaceFirst) {
  online_perch("target");
  const struct {
    const char* what;
    std::string body;
  } blank[] = {
      {"three spaces", "   "},
      {"empty", ""},
      {"ideographic space", "\xE3\x80\x80"},
      {"no-break space", "\xC2\xA0"},
      {"paragraph separator", "\xE2\x80\xA9"},
      {"all kinds", "\t\n\v\f\r \xC2\x85\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF"},
  };
  for (const auto& c : blank) {
    EXPECT_EQ(send("target", "me", c.body),
              (SendOutcome{"target", SendStatus::EmptyMessage, false}))
        << c.what;
  }
  offline_perch("quiet");
  EXPECT_EQ(send("quiet", "me", "   ").status, SendStatus::EmptyMessage);
  EXPECT_TRUE(testing::spool_rows(perch("target")).empty());
  EXPECT_FALSE(std::filesystem::exists(perch("quiet") / "spool.db")) << "nothing is written";

  EXPECT_EQ(send("target", "me", "\xE3\x80\x80 hello\xC2\xA0\n").status, SendStatus::Sent);
  EXPECT_EQ(send("target", "me",
                 "a\xE2\x80\xA9"
                 "b")
                .status,
            SendStatus::Sent);
  EXPECT_EQ(testing::spool_rows(perch("target")), (std::vector<SpoolRow>{{"me", "hello"},
                                                                         {"me",
                                                                          "a\xE2\x80\xA9"
                                                                          "b"}}));
}

TEST_F(Send, NoPerchComesBeforeTheBodyAndTouchesNothing) {
  testing::write_file(home_.root() / "outside" / "canary", "");
  const std::vector<std::string> outside = testing::folder_names(home_.root());
  const std::string bad_ids[] = {
      "nonexistent-test-perch-xyz", "..",         ".", "", "a/b", "a\\b", "C:x", "../outside",
      std::string("a\0b", 3),       "bad\xFFutf8"};
  for (const std::string& id : bad_ids) {
    for (const char* body : {"hello", "   "}) {
      EXPECT_EQ(send(id, "test-from", body), (SendOutcome{id, SendStatus::NoPerch, false}))
          << debug_quote(id);
    }
  }
  EXPECT_EQ(testing::folder_names(home_.owlery()), std::vector<std::string>{})
      << "no perch, spool or registry";
  EXPECT_EQ(testing::folder_names(home_.root()), outside);
  EXPECT_EQ(testing::folder_names(home_.root() / "outside"), std::vector<std::string>{"canary"});
}

TEST_F(Send, ASenderIsPassedOnUnchanged) {
  offline_perch("target");
  EXPECT_EQ(send("target", "two\nlines", "body").status, SendStatus::Queued);
  EXPECT_EQ(testing::spool_rows(perch("target")), (std::vector<SpoolRow>{{"two\nlines", "body"}}));
}

TEST_F(Send, AMessageThatCannotBeQueuedIsAnErrorNotASuccess) {
  offline_perch("target");
  std::filesystem::create_directories(perch("target") / "spool.db");  // no database can open
  const Result<SendOutcome> result = send_result("target", "me", "hello");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message.rfind("failed to deliver or queue message for target: ", 0), 0U)
      << result.error().message;

  online_perch("utf8");
  const Result<SendOutcome> invalid = send_result("utf8", "me", "bad \xFF body");
  ASSERT_FALSE(invalid.has_value()) << "the spool refuses text that is not UTF-8";
  EXPECT_NE(invalid.error().message.find("failed to deliver or queue message for utf8: "),
            std::string::npos);
}

TEST(SocketAddress, ParsesNumericAddressesOnly) {
  const struct {
    std::string text;
    std::optional<SocketAddress> parsed;
  } cases[] = {
      {"127.0.0.1:7000", SocketAddress{"127.0.0.1", 7000, false}},
      {"0.0.0.0:0", SocketAddress{"0.0.0.0", 0, false}},
      {"255.255.255.255:65535", SocketAddress{"255.255.255.255", 65535, false}},
      {"[::1]:7000", SocketAddress{"::1", 7000, true}},
      {"[2001:db8::7]:80", SocketAddress{"2001:db8::7", 80, true}},
      {"[::ffff:127.0.0.1]:1", SocketAddress{"::ffff:127.0.0.1", 1, true}},
      {"localhost:7000", std::nullopt},
      {"example.com:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:080", std::nullopt},
      {"127.1:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"1.2.3.4.5:80", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[localhost]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_socket_address(c.text), c.parsed) << c.text;
  }
}

}  // namespace
}  // namespace zun
