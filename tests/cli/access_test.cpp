// Who can reach what zun makes: the zun home, its folders and every file in them are the
// owner's alone whatever the umask, and the doctor names what other accounts can reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/perch_fixture.h"
#include "support/program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zun {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProgramRun;
using testing::run_zun;

unsigned mode(const std::filesystem::path& path) {
  std::error_code error;
  return static_cast<unsigned>(std::filesystem::status(path, error).permissions()) & 0777U;
}

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::path::preferred_separator == '\\') {
      GTEST_SKIP() << "Windows folders get an access list, not modes";
    }
  }

  std::filesystem::path perch(const std::string& id) const { return home_.owlery() / id; }
  std::filesystem::path file(const std::string& name) const { return files_.path() / name; }

  testing::TempHome home_;
  testing::TempDir files_;
  testing::ScopedEnv owl_{"OWL", std::nullopt};
  testing::ScopedEnv no_color_{"NO_COLOR", "1"};
};

TEST_F(Access, WhatAListenerAndASenderCreateIsTheOwnersAloneWhateverTheUmask) {
  const testing::ScopedUmask everyone(0);
  ChildProcess listener("zun", {"listen", "a", "--once"},
                        testing::ChildOutput{file("a.out"), file("a.err")});
  ASSERT_TRUE(testing::eventually([&] {
    return registry_pid(home_.owlery(), "a") == listener.pid() &&
           std::filesystem::exists(perch("a") / "ready");
  })) << testing::slurp(file("a.err"))->c_str();
  const std::vector<std::filesystem::path> folders = {home_.home(), home_.owlery(), perch("a")};
  for (const auto& folder : folders) {
    EXPECT_EQ(mode(folder), 0700U) << folder;
  }
  const std::vector<std::filesystem::path> files = {
      perch("a") / "info.json",         perch("a") / "ready",
      perch("a") / ".confirms",         perch("a") / ".reader",
      perch("a") / "spool.db",          perch("a") / "spool.db-wal",
      perch("a") / "spool.db-shm",      home_.owlery() / ".registry",
      home_.owlery() / ".registry-wal", home_.owlery() / ".registry-shm"};
  for (const auto& path : files) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(mode(path), 0600U) << path;
  }
  EXPECT_EQ(run_zun({"send", "a", "hi", "--from", "b"}).exit_code, 0);
  EXPECT_EQ(listener.wait(), 0);
  EXPECT_EQ(run_zun({"doctor"}).exit_code, 0) << "a home that zun made has its whole layout";
  EXPECT_EQ(mode(home_.home() / "status"), 0700U);
}

TEST_F(Access, TheDoctorNamesFoldersOthersCanReachAndFixMakesThemTheOwnersAlone) {
  for (const auto& folder : {home_.home(), home_.owlery(), perch("x"), home_.home() / "status"}) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(0755));
  }
  std::filesystem::permissions(home_.home() / "status", static_cast<std::filesystem::perms>(0700));
  const std::string named =
      home_.home().string() + ", " + home_.owlery().string() + ", " + perch("x").string();

  const ProgramRun report = run_zun({"doctor"});
  EXPECT_NE(report.out.find("\nother accounts can reach " + named +
                            " (zun doctor --fix makes them owner-only)\n"),
            std::string::npos)
      << report.out;
  EXPECT_EQ(run_zun({"doctor", "--json"}).out.find("other accounts"), std::string::npos);
  EXPECT_EQ(mode(home_.home()), 0755U) << "nothing changes without --fix";

  const ProgramRun fixed = run_zun({"doctor", "--fix"});
  EXPECT_NE(fixed.out.find("\nmade " + named + " owner-only\n"), std::string::npos) << fixed.out;
  for (const auto& folder : {home_.home(), home_.owlery(), perch("x")}) {
    EXPECT_EQ(mode(folder), 0700U) << folder;
  }
  const ProgramRun again = run_zun({"doctor"});
  EXPECT_EQ(again.out.find("other accounts"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("owner-only"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace zun
