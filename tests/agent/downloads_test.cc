// The downloads folder from user-dirs.dirs, and the real zenity file chooser on a private
// Xvfb display, driven with xdotool as a person would.
#include "agent/downloads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>

#include "rig/process.h"
#include "rig/scoped_env.h"
#include "rig/xserver.h"

namespace tovrin::agent {
namespace {

using namespace std::chrono_literals;

TEST(DownloadsDirectoryTest, TheUsersDownloadFolderAndHowItIsShown) {
  rig::TempDir home;
  const std::string h = home.path();
  struct Case {
    const char* what;
    std::optional<std::string> file;  // user-dirs.dirs in ~/.config, absent when empty
    std::string path, display;
  } cases[] = {
      {"no user-dirs.dirs", std::nullopt, h + "/Downloads", "~/Downloads"},
      {"a translated folder", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       h + "/Téléchargements", "~/Téléchargements"},
      {"a folder outside home", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl", "/data/dl"},
      {"home itself is ignored", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", h + "/Downloads", "~/Downloads"},
      {"home with a slash is used", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", h + "/", "~/"},
      {"a relative folder is ignored", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", h + "/Downloads",
       "~/Downloads"},
      {"the later line wins",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/first\"\n  XDG_DOWNLOAD_DIR=\"$HOME/second\"  \n",
       h + "/second", "~/second"},
      {"a commented line is not read", "#XDG_DOWNLOAD_DIR=\"/data/dl\"\n", h + "/Downloads",
       "~/Downloads"},
      {"without quotes", "XDG_DOWNLOAD_DIR=$HOME/dl\n", h + "/dl", "~/dl"},
      {"a folder beside home whose name starts with home's",
       "XDG_DOWNLOAD_DIR=\"" + h + "-other/dl\"\n", h + "-other/dl", h + "-other/dl"},
  };
  rig::ScopedEnv env;
  env.Set("HOME", h);
  env.Unset("XDG_CONFIG_HOME");
  ::mkdir((h + "/.config").c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((h + "/.config/user-dirs.dirs").c_str());
    if (c.file) rig::WriteText(h + "/.config/user-dirs.dirs", *c.file);
    auto got = DownloadsDirectory();
    EXPECT_EQ(got.Path, c.path);
    EXPECT_EQ(got.Display, c.display);
  }

  // XDG_CONFIG_HOME names the folder that has the file; empty, it counts as unset.
  ::mkdir((h + "/elsewhere").c_str(), 0700);
  rig::WriteText(h + "/elsewhere/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/from-xdg\"\n");
  rig::WriteText(h + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/from-home\"\n");
  env.Set("XDG_CONFIG_HOME", h + "/elsewhere");
  EXPECT_EQ(DownloadsDirectory().Path, h + "/from-xdg");
  env.Set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(DownloadsDirectory().Path, h + "/from-home");
}

class PickFileTest : public ::testing::Test {
 protected:
  static constexpr const char* kTitle = "Send a file through Tovrin";

  PickFileTest() {
    // The agent's own environment names another display: the chooser must not go there.
    env.Set("DISPLAY", ":4242");
    // The chooser's own state (recent files) stays here, and it starts no session bus or
    // accessibility bus of its own that would outlive the test.
    env.Set("HOME", home.path());
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus"));
    env.Set("NO_AT_BRIDGE", "1");
  }

  // Runs the chooser in the background on the private display.
  std::future<base::Result<std::optional<std::string>>> pick() {
    return std::async(std::launch::async,
                      [this] { return PickFile(x.display(), stop.get_token()); });
  }
  std::vector<std::string> windows() {
    auto r = rig::RunProcess({"/usr/bin/xdotool", "search", "--name", kTitle}, {x.DisplayEnv()});
    std::vector<std::string> ids;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      ids.push_back(r.out.substr(at, nl - at));
    }
    return ids;
  }
  // The chooser's window once it shows, focused.
  std::string chooser() {
    std::vector<std::string> ids;
    EXPECT_TRUE(rig::Eventually([&] { return !(ids = windows()).empty(); }, 30s));
    if (ids.empty()) return "";
    xdotool({"windowfocus", "--sync", ids.front()});
    return ids.front();
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    auto r = rig::RunProcess(args, {x.DisplayEnv()});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  rig::TempDir home;
  rig::ScopedEnv env;
  rig::XServer x;
  rig::TempDir files;
  std::stop_source stop;
};

TEST_F(PickFileTest, APickedFileIsItsPath) {
  std::string path = files / "report one.pdf";
  rig::WriteText(path, "x");
  auto answer = pick();
  ASSERT_NE(chooser(), "");
  // The location field takes a typed path.
  xdotool({"key", "--clearmodifiers", "ctrl+l"});
  xdotool({"type", "--delay", "5", path});
  // A Return that comes while the field still completes the path is taken by the field.
  for (int i = 0; i < 10 && answer.wait_for(2s) != std::future_status::ready; ++i) {
    xdotool({"key", "Return"});
  }
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, path);
}

TEST_F(PickFileTest, AClosedChooserIsNoChoice) {
  auto answer = pick();
  ASSERT_NE(chooser(), "");
  // A window that shows may not take keys yet: Escape again until it closes.
  for (int i = 0; i < 10 && answer.wait_for(i == 0 ? 0s : 2s) != std::future_status::ready; ++i) {
    xdotool({"key", "Escape"});
  }
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::nullopt);
}

TEST_F(PickFileTest, AStopKillsTheChooser) {
  auto answer = pick();
  ASSERT_NE(chooser(), "");
  stop.request_stop();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(rig::Eventually([&] { return windows().empty(); }));
}

TEST_F(PickFileTest, WithoutAChooserProgramItSaysWhatToInstall) {
  env.Set("PATH", files.path());
  auto got = PickFile(x.display(), stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no file chooser: install zenity");
}

}  // namespace
}  // namespace tovrin::agent
