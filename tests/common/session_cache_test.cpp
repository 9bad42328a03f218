#include "common/session_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace zun {
namespace {

std::vector<std::string> owlery_entries(const std::filesystem::path& owlery) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(owlery)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ForgetOwlSessions, DropsExactlyTheOwlsLines) {
  const struct {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"three lines", "s1\tagent1\ns2\tagent2\ns3\tagent1\n", "s2\tagent2\n"},
      {"longer id is another owl", "s1\txagent1\n", "s1\txagent1\n"},
      {"id in the middle", "s1\tagent1\tmore\ns2\tagent1 x\n", "s1\tagent1\tmore\ns2\tagent1 x\n"},
      {"CRLF and no final line feed", "s1\tagent1\r\ns2\tagent2\r\ns3\tagent3",
       "s2\tagent2\ns3\tagent3\n"},
      {"every line is the owl's", "s1\tagent1\n\tagent1\r\n", ""},
      {"empty cache", "", ""},
      {"empty lines are kept", "\n\r\ns\tagent1\n", "\n\n"},
      {"case matters", "s\tAgent1\n", "s\tAgent1\n"},
      {"a last line loses its carriage return too", "s2\tagent2\ns3\tagent1\r", "s2\tagent2\n"},
      {"and is kept without it", "s1\tagent1\ns2\tagent2\r", "s2\tagent2\n"},
      {"so is one before another", "a\r\rb\tagent1\r\n", ""},
  };
  for (const auto& c : cases) {
    const testing::TempHome home;
    testing::write_file(home.owlery() / ".session-cache", c.before);
    forget_owl_sessions("agent1");
    EXPECT_EQ(testing::slurp(home.owlery() / ".session-cache"), c.after) << c.what;
    EXPECT_EQ(owlery_entries(home.owlery()), std::vector<std::string>{".session-cache"})
        << "no temporary file stays behind";
  }
}

TEST(ForgetOwlSessions, LeavesAMissingOrNonUtf8CacheAlone) {
  const testing::TempHome home;
  forget_owl_sessions("agent1");
  EXPECT_TRUE(std::filesystem::is_directory(home.owlery()));
  EXPECT_FALSE(std::filesystem::exists(home.owlery() / ".session-cache"));

  const std::string invalid = "s1\tagent1\n\xFF\xFE\n";
  testing::write_file(home.owlery() / ".session-cache", invalid);
  forget_owl_sessions("agent1");
  EXPECT_EQ(testing::slurp(home.owlery() / ".session-cache"), invalid);
}

TEST(ForgetOwlSessions, ReadersNeverSeeATornFile) {
  const testing::TempHome home;
  std::string cache;
  for (int i = 0; i < 2000; ++i) {
    cache += "session-" + std::to_string(i) + "\towl-" + std::to_string(i % 7) + "\n";
  }
  testing::write_file(home.owlery() / ".session-cache", cache);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const auto seen = testing::slurp(home.owlery() / ".session-cache");
      if (seen && *seen != cache) {
        ++torn;
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    forget_owl_sessions("nobody");  // rewrites the same text every time
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(testing::slurp(home.owlery() / ".session-cache"), cache);
}

TEST(SessionOwls, ASessionsLineIsWrittenOnceAndFoundAgain) {
  const testing::TempHome home;
  EXPECT_EQ(session_owl("s1"), std::nullopt) << "no cache";
  testing::write_file(home.owlery() / ".session-cache", "other line\tx\r\ns9\tnine");
  remember_owl_session("s1", "agent1");
  remember_owl_session("s1", "agent1");
  remember_owl_session("s2", "agent two");
  remember_owl_session("bad\tsession", "agent3");
  remember_owl_session("", "agent4");
  EXPECT_EQ(testing::slurp(home.owlery() / ".session-cache"),
            "other line\tx\r\ns9\tnine\ns1\tagent1\ns2\tagent two\n");
  EXPECT_EQ(session_owl("s1"), "agent1");
  EXPECT_EQ(session_owl("s2"), "agent two");
  EXPECT_EQ(session_owl("s9"), "nine");
  EXPECT_EQ(session_owl("s"), std::nullopt);
  EXPECT_EQ(session_owl(""), std::nullopt);
  remember_owl_session("s1", "renamed");
  EXPECT_EQ(session_owl("s1"), "renamed") << "the last line of a session counts";
  forget_owl_sessions("renamed");
  EXPECT_EQ(session_owl("s1"), "agent1");
}

TEST(ClearSessionCache, DeletesTheFileAndIgnoresItsAbsence) {
  const testing::TempHome home;
  clear_session_cache();
  EXPECT_TRUE(std::filesystem::is_directory(home.owlery()));
  testing::write_file(home.owlery() / ".session-cache", "s\tagent1\n");
  clear_session_cache();
  EXPECT_FALSE(std::filesystem::exists(home.owlery() / ".session-cache"));
  clear_session_cache();
  EXPECT_FALSE(std::filesystem::exists(home.owlery() / ".session-cache"));
}

}  // namespace
}  // namespace zun
