#include "agent/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "rig/file_mode.h"
#include "rig/process.h"
#include "rig/scoped_env.h"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

std::string entryFor(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tovrin Local\n"
         "Comment=Keeps this computer reachable from your browser\n"
         "Exec=" +
         exec +
         " run\n"
         "Icon=tovrin-local\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// A configuration folder of its own and an executable link the test chooses.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "config");
    oldMask_ = umask(022);
  }
  void TearDown() override { umask(oldMask_); }

  // A link like /proc/self/exe that names the given executable.
  std::string selfLink(const std::string& executable) {
    std::string link = tmp_ / "exe";
    fs::remove(link);
    fs::create_symlink(executable, link);
    return link;
  }

  rig::TempDir tmp_;
  rig::ScopedEnv env_;
  mode_t oldMask_ = 0;
  env::Environment e_{"local", "", "", "Tovrin Local", "tovrin-local"};
};

TEST_F(AutostartTest, PathIsInTheConfigurationFolder) {
  EXPECT_EQ(autostartPath(e_), tmp_ / "config/autostart/tovrin-local.desktop");
  env_.Set("XDG_CONFIG_HOME", "");
  env_.Set("HOME", "/home/someone");
  EXPECT_EQ(autostartPath(e_), "/home/someone/.config/autostart/tovrin-local.desktop");
}

TEST_F(AutostartTest, OnTwiceLeavesOneIdenticalEntryReadableByAll) {
  std::string link = selfLink("/usr/bin/tovrin-local");
  std::string path = autostartPath(e_);
  EXPECT_FALSE(OpenAtLogin(e_));

  ASSERT_TRUE(SetOpenAtLogin(true, e_, link).ok());
  std::string first = rig::ReadText(path);
  EXPECT_EQ(first, entryFor("/usr/bin/tovrin-local"));
  EXPECT_TRUE(OpenAtLogin(e_));

  ASSERT_TRUE(SetOpenAtLogin(true, e_, link).ok());
  EXPECT_EQ(rig::ReadText(path), first);
  std::vector<std::string> names;
  for (auto& f : fs::directory_iterator(tmp_ / "config/autostart")) {
    names.push_back(f.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tovrin-local.desktop"});
  EXPECT_EQ(rig::ModeOf(path), 0644);
  EXPECT_EQ(rig::ModeOf(tmp_ / "config/autostart"), 0755);
  EXPECT_EQ(rig::ModeOf(tmp_ / "config"), 0755);
}

TEST_F(AutostartTest, OffTwiceSucceedsAndRemovesTheEntry) {
  ASSERT_TRUE(SetOpenAtLogin(true, e_, selfLink("/usr/bin/tovrin-local")).ok());
  auto first = SetOpenAtLogin(false, e_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(OpenAtLogin(e_));
  auto second = SetOpenAtLogin(false, e_);
  EXPECT_TRUE(second.ok()) << second.error().Message();
}

TEST_F(AutostartTest, ExecutablePathIsQuotedOnlyWhenTheFormatNeedsIt) {
  struct Case {
    std::string executable;
    std::string exec;
  } cases[] = {
      {"/opt/tovrin/bin/tovrin-local", "/opt/tovrin/bin/tovrin-local"},
      {"/home/a/my-app_1.2+x/tovrin", "/home/a/my-app_1.2+x/tovrin"},
      {"/home/a/My Apps/tovrin", "\"/home/a/My Apps/tovrin\""},
      {"/home/a/it's/tovrin", "\"/home/a/it's/tovrin\""},
      {"/home/a/\"q\"/tovrin", "\"/home/a/\\\\\"q\\\\\"/tovrin\""},
      {"/home/a/$HOME/`x`/tovrin", "\"/home/a/\\\\$HOME/\\\\`x\\\\`/tovrin\""},
      {"/home/a/b\\c/tovrin", "\"/home/a/b\\\\\\\\c/tovrin\""},
      {"/home/a/100%/tovrin", "/home/a/100%%/tovrin"},
      {"/home/a/x y%f/tovrin", "\"/home/a/x y%%f/tovrin\""},
      {"/home/a/new\nline/tovrin", "\"/home/a/new\\nline/tovrin\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetOpenAtLogin(true, e_, selfLink(c.executable)).ok()) << c.executable;
    EXPECT_EQ(rig::ReadText(autostartPath(e_)), entryFor(c.exec)) << c.executable;
  }
}

TEST_F(AutostartTest, AProgramReplacedSinceItStartedIsNamedByItsPath) {
  ASSERT_TRUE(SetOpenAtLogin(true, e_, selfLink("/usr/bin/tovrin-local (deleted)")).ok());
  EXPECT_EQ(rig::ReadText(autostartPath(e_)), entryFor("/usr/bin/tovrin-local"));
}

TEST_F(AutostartTest, DefaultExecutableIsTheRunningProgram) {
  ASSERT_TRUE(SetOpenAtLogin(true, e_).ok());
  EXPECT_EQ(rig::ReadText(autostartPath(e_)), entryFor(fs::read_symlink("/proc/self/exe")));
}

TEST_F(AutostartTest, FailuresGoBackToTheCaller) {
  // No executable to name: nothing is written.
  auto noExe = SetOpenAtLogin(true, e_, tmp_ / "missing-link");
  ASSERT_FALSE(noExe.ok());
  EXPECT_NE(noExe.error().Message().find("find executable"), std::string::npos);
  EXPECT_FALSE(OpenAtLogin(e_));

  // A file where the autostart folder belongs.
  fs::create_directories(tmp_ / "config");
  rig::WriteText(tmp_ / "config/autostart", "");
  auto blocked = SetOpenAtLogin(true, e_, selfLink("/usr/bin/tovrin-local"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().Message().find("not a directory"), std::string::npos);

  // Removal fails for another reason than absence.
  fs::remove(tmp_ / "config/autostart");
  fs::create_directories(autostartPath(e_));
  rig::WriteText(autostartPath(e_) + "/inside", "");
  auto notRemoved = SetOpenAtLogin(false, e_);
  ASSERT_FALSE(notRemoved.ok());
  EXPECT_NE(notRemoved.error().Message().find("remove " + autostartPath(e_)), std::string::npos);
}

}  // namespace
}  // namespace tovrin::agent
