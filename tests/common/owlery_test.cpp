#include "common/owlery.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "common/path_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using Env = Result<std::string, EnvError>;

Env unset() {
  return EnvError{EnvError::Kind::NotPresent, {}};
}
Env not_unicode() {
  return EnvError{EnvError::Kind::NotUnicode, "bad\xFF"};
}

std::string fatal_report(const std::function<void()>& body) {
  try {
    body();
  } catch (const FatalStop& stop) {
    return stop.what();
  }
  return "<no fatal stop>";
}

std::filesystem::path p(std::string_view text) {
  return path_from_utf8(text);
}

TEST(LocateHome, FollowsTheVariablesInOrder) {
  const struct {
    const char* what;
    HomeEnvironment env;
    HomeRules rules;
    std::filesystem::path expected;
    HomeSource source;
  } cases[] = {
      {"ZUN_HOME wins",
       {Env("/z"), Env("/l"), Env("/u"), Env("/x"), Env("/h")},
       HomeRules::Windows,
       p("/z"),
       HomeSource::ZunHome},
      {"ZUN_HOME stays relative",
       {Env("rel/home"), unset(), unset(), unset(), unset()},
       HomeRules::Posix,
       p("rel/home"),
       HomeSource::ZunHome},
      {"empty ZUN_HOME is not set",
       {Env(""), Env("/l"), unset(), unset(), unset()},
       HomeRules::Windows,
       p("/l") / "zun",
       HomeSource::Derived},
      {"non-Unicode ZUN_HOME is not set",
       {not_unicode(), Env("/l"), unset(), unset(), unset()},
       HomeRules::Windows,
       p("/l") / "zun",
       HomeSource::Derived},
      {"USERPROFILE",
       {unset(), unset(), Env("/u"), Env("/x"), Env("/h")},
       HomeRules::Windows,
       p("/u") / "AppData" / "Local" / "zun",
       HomeSource::Derived},
      {"empty LOCALAPPDATA is not set",
       {unset(), Env(""), Env("/u"), unset(), unset()},
       HomeRules::Posix,
       p("/u") / "AppData" / "Local" / "zun",
       HomeSource::Derived},
      {"empty USERPROFILE gives a relative home",
       {unset(), unset(), Env(""), unset(), unset()},
       HomeRules::Windows,
       p("AppData") / "Local" / "zun",
       HomeSource::Derived},
      {"POSIX: XDG_DATA_HOME",
       {unset(), unset(), unset(), Env("/x"), Env("/h")},
       HomeRules::Posix,
       p("/x") / "zun",
       HomeSource::Derived},
      {"POSIX: relative XDG_DATA_HOME is ignored",
       {unset(), unset(), unset(), Env("x"), Env("/h")},
       HomeRules::Posix,
       p("/h") / ".local" / "share" / "zun",
       HomeSource::Derived},
      {"POSIX: non-Unicode USERPROFILE is not set",
       {unset(), unset(), not_unicode(), unset(), Env("/h")},
       HomeRules::Posix,
       p("/h") / ".local" / "share" / "zun",
       HomeSource::Derived},
  };
  for (const auto& c : cases) {
    const HomeLocation home = locate_home(c.env, c.rules);
    EXPECT_EQ(home.path, c.expected) << c.what;
    EXPECT_EQ(home.source, c.source) << c.what;
  }
}

TEST(LocateHome, EndsInAFatalStopWhenNoVariableGivesAHome) {
  const struct {
    HomeEnvironment env;
    HomeRules rules;
    std::string expected;
  } cases[] = {
      {{unset(), unset(), unset(), Env("/x"), Env("/h")},
       HomeRules::Windows,
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"},
      {{Env(""), Env(""), not_unicode(), unset(), unset()},
       HomeRules::Windows,
       R"(LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode("bad\xFF"))"},
      {{unset(), unset(), unset(), Env("relative"), Env("")},
       HomeRules::Posix,
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fatal_report([&] { locate_home(c.env, c.rules); }), c.expected);
  }
}

TEST(HomeDir, ZunHomeIsCreatedOnFirstUseWithTheOwlery) {
  const TempHome home;
  ASSERT_FALSE(std::filesystem::exists(home.home()));
  EXPECT_EQ(owlery_dir(), home.owlery());
  EXPECT_TRUE(std::filesystem::is_directory(home.owlery()));
  testing::write_file(home.owlery() / "keep", "x");
  EXPECT_EQ(owlery_dir(), home.owlery());
  EXPECT_EQ(status_dir(), home.home() / "status");
  EXPECT_TRUE(std::filesystem::is_directory(home.home() / "status"));
  EXPECT_EQ(testing::slurp(home.owlery() / "keep"), "x");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "local-app-data"));
}

TEST(HomeDir, DerivedHomesAreCreatedBelowLocalAppDataOrTheProfile) {
  const TempDir dir;
  const ScopedEnv zun_home("ZUN_HOME", std::nullopt);
  {
    const ScopedEnv local("LOCALAPPDATA", path_to_utf8(dir.path() / "local"));
    EXPECT_EQ(home_dir(), dir.path() / "local" / "zun");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "local" / "zun"));
  }
  {
    const ScopedEnv local("LOCALAPPDATA", "");
    const ScopedEnv profile("USERPROFILE", path_to_utf8(dir.path() / "profile"));
    EXPECT_EQ(owlery_dir(), dir.path() / "profile" / "AppData" / "Local" / "zun" / "owlery");
  }
}

TEST(HomeDir, NonUnicodeZunHomeCountsAsUnset) {
  const TempHome home;
  ScopedEnv zun_home("ZUN_HOME", std::nullopt);
  zun_home.set_not_unicode();
  const Result<std::string, EnvError> value = env_var("ZUN_HOME");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, EnvError::Kind::NotUnicode);
  EXPECT_EQ(home_dir(), home.root() / "local-app-data" / "zun");
}

TEST(HomeDir, FoldersThatCannotBeMadeEndInTheirFatalStops) {
  const TempDir dir;
  testing::write_file(dir.path() / "file", "not a folder");
  const std::string below_file = path_to_utf8(dir.path() / "file" / "home");
  {
    const ScopedEnv zun_home("ZUN_HOME", below_file);
    EXPECT_EQ(fatal_report([] {
                home_dir();
              }).rfind("Failed to create ZUN_HOME directory: Os { code: ", 0),
              0U);
  }
  {
    const ScopedEnv zun_home("ZUN_HOME", std::nullopt);
    const ScopedEnv local("LOCALAPPDATA", below_file);
    EXPECT_EQ(
        fatal_report([] { owlery_dir(); }).rfind("Failed to create zun home directory: Os { ", 0),
        0U);
  }
  {
    // A regular file is accepted as the home; its subfolders then cannot be made.
    const ScopedEnv zun_home("ZUN_HOME", path_to_utf8(dir.path() / "file"));
    EXPECT_EQ(home_dir(), dir.path() / "file");
    EXPECT_EQ(
        fatal_report([] { owlery_dir(); }).rfind("Failed to create owlery directory: Os { ", 0),
        0U);
    EXPECT_EQ(
        fatal_report([] { status_dir(); }).rfind("Failed to create status directory: Os { ", 0),
        0U);
  }
}

TEST(HomeDir, NoVariableAtAllEndsInTheFatalStop) {
  const ScopedEnv unset[] = {{"ZUN_HOME", std::nullopt},
                             {"LOCALAPPDATA", std::nullopt},
                             {"USERPROFILE", std::nullopt},
                             {"XDG_DATA_HOME", std::nullopt},
                             {"HOME", std::nullopt}};
  EXPECT_EQ(fatal_report([] { perch_dir("agent1"); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent");
}

TEST(HomeDir, ConcurrentFirstUseCreatesEachFolderOnce) {
  const TempHome home;
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        owlery_dir();
        status_dir();
      } catch (const FatalStop&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(std::filesystem::is_directory(home.owlery()));
}

TEST(OwlId, OnlyASinglePathComponentNamesAPerch) {
  const struct {
    std::string id;
    bool names_a_perch;
  } cases[] = {
      {"agent1", true},      {"a.b", true},
      {"...", false},        {"owl with space", true},
      {"agent1.", false},    {"agent1 ", false},
      {" ", false},          {". .", false},
      {"caf\xC3\xA9", true}, {".hidden", true},
      {"", false},           {".", false},
      {"..", false},         {"../x", false},
      {"a/b", false},        {"a\\b", false},
      {"C:x", false},        {"/abs", false},
      {"\\abs", false},      {"C:\\abs", false},
      {"x/..", false},       {std::string("a\0b", 3), false},
      {"bad\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_owl_id(c.id), c.names_a_perch) << c.id;
  }
}

TEST(OwlId, NewOwlsFollowAStricterRule) {
  const struct {
    std::string id;
    bool new_owl;
  } cases[] = {
      {"agent1", true},
      {"caf\xC3\xA9-2", true},
      {"owl with space", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {std::string(32, 'a') + std::string(32, '\xC3') /* not UTF-8 */, false},
      {"\xE6\x97\xA5" + std::string(63, 'a'), true},  // 64 characters, 66 bytes
      {".registry", false},
      {".session-cache", false},
      {"-1", false},
      {" padded", false},
      {"padded\xE3\x80\x80", false},  // U+3000 at the end
      {"tab\there", false},
      {"line\nfeed", false},
      {"esc\x1b[31m", false},
      {"c1\xC2\x85", false},  // U+0085 is a control too
      {"a/b", false},
      {"builder@gpu-box", false},  // an owl of another machine
      {"@", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_new_owl_id(c.id), c.new_owl) << c.id;
  }
}

TEST(HomeLayout, MissingFoldersAreMadeAndOthersLeftAlone) {
  const TempHome home;
  std::filesystem::create_directories(home.home() / "pulses");
  testing::write_file(home.home() / "pulses" / "kept", "x");
  create_home_layout();
  for (const char* folder : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / folder)) << folder;
  }
  EXPECT_EQ(testing::slurp(home.home() / "pulses" / "kept"), "x");
}

std::set<std::filesystem::path> tree(const std::filesystem::path& root) {
  std::set<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.insert(entry.path());
  }
  return entries;
}

TEST(PerchDir, FormsPathsOnlyInsideTheOwlery) {
  const TempHome home;
  testing::write_file(home.root() / "canary", "alive");
  EXPECT_EQ(perch_dir("agent1"), home.owlery() / "agent1");
  EXPECT_EQ(ready_file("agent1"), home.owlery() / "agent1" / "ready");
  EXPECT_FALSE(std::filesystem::exists(home.owlery() / "agent1")) << "the perch is never created";

  const auto before = tree(home.root());
  for (const std::string id : {"", ".", "..", "../x", "a/b", "a\\b", "C:x", "../canary", "/abs"}) {
    EXPECT_EQ(perch_dir(id), std::nullopt) << id;
    EXPECT_EQ(ready_file(id), std::nullopt) << id;
  }
  EXPECT_EQ(tree(home.root()), before);
  EXPECT_EQ(testing::slurp(home.root() / "canary"), "alive");
}

TEST(PathText, Utf8RoundTripsThroughPlatformPaths) {
  const TempDir dir;
  const std::string name = "caf\xC3\xA9 \xF0\x9F\xA6\x89 owl";
  std::filesystem::create_directory(dir.path() / path_from_utf8(name));
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listed.push_back(path_to_utf8(entry.path().filename()));
  }
  EXPECT_EQ(listed, std::vector<std::string>{name});
}

// "a", something that is not Unicode on this platform, "b".
template <typename Native>
Native not_unicode_native() {
  if constexpr (std::is_same_v<typename Native::value_type, wchar_t>) {
    return Native{L'a', static_cast<wchar_t>(0xD800), L'b'};
  } else {
    return Native{'a', static_cast<char>(0xFF), 'b'};
  }
}

TEST(PathText, NonUnicodePathsGetReplacementCharacters) {
  const auto native = not_unicode_native<std::filesystem::path::string_type>();
  EXPECT_EQ(path_to_utf8(std::filesystem::path(native)),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace zun
