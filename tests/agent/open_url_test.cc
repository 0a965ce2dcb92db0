#include "agent/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/log_capture.h"
#include "rig/process.h"
#include "rig/scoped_env.h"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

void writeProgram(const std::string& path, const std::string& text) {
  rig::WriteText(path, text);
  chmod(path.c_str(), 0755);
}

// An xdg-open first on the search path that records its process id, arguments, DISPLAY
// and how many DISPLAY entries it got, then exits.
class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    writeProgram(
        bin_ + "/xdg-open",
        "#!/bin/sh\n"
        "out=" +
            tmp_.path() +
            "/record\n"
            "{ echo \"$$\"; echo \"$#\"; printf '%s\\n' \"$@\"; echo \"DISPLAY=$DISPLAY\";\n"
            "  env | grep -c '^DISPLAY='; } > \"$out.tmp\"\n"
            "mv \"$out.tmp\" \"$out\"\n");
    env_.Set("PATH", bin_ + ":" + std::string(std::getenv("PATH")));
  }

  // The lines recorded by the script, once it has run.
  std::vector<std::string> record() {
    std::string path = tmp_ / "record";
    EXPECT_TRUE(rig::Eventually([&] { return fs::exists(path); }));
    std::vector<std::string> lines;
    std::string text = rig::ReadText(path);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    fs::remove(path);
    return lines;
  }

  rig::TempDir tmp_;
  std::string bin_ = tmp_ / "bin";
  rig::ScopedEnv env_;
};

TEST_F(OpenURLTest, PassesTheURLAsTheOnlyArgumentWithoutAShell) {
  env_.Unset("DISPLAY");
  LogCapture log;
  std::string url = "https://example.com/a b?x=1&y=$(touch " + tmp_.path() + "/pwned);z=`id`";
  openURL(url, "");
  auto lines = record();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], url);
  EXPECT_EQ(lines[3], "DISPLAY=");
  EXPECT_EQ(lines[4], "0");
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
  EXPECT_EQ(log.Text(), "");

  // The reaper collects the finished program: no zombie stays behind.
  std::string proc = "/proc/" + lines[0];
  EXPECT_TRUE(rig::Eventually([&] { return !fs::exists(proc); })) << proc;
}

TEST_F(OpenURLTest, DisplayReplacesAnInheritedOne) {
  struct Case {
    const char* inherited;  // null: unset
    std::string display;
    std::string want;
  } cases[] = {
      {":99", ":5", "DISPLAY=:5"},
      {nullptr, ":5", "DISPLAY=:5"},
      {":99", "", "DISPLAY=:99"},
  };
  for (const auto& c : cases) {
    rig::ScopedEnv env;
    if (c.inherited) {
      env.Set("DISPLAY", c.inherited);
    } else {
      env.Unset("DISPLAY");
    }
    openURL("https://example.com/", c.display);
    auto lines = record();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], c.want) << c.display;
    EXPECT_EQ(lines[4], "1") << c.display;  // exactly one DISPLAY entry
  }
}

TEST_F(OpenURLTest, MissingProgramIsLogged) {
  env_.Set("PATH", tmp_ / "empty");
  LogCapture log;
  openURL("https://example.com/approve", ":0");
  std::string text = log.Text();
  EXPECT_NE(
      text.find(" open https://example.com/approve: start xdg-open: No such file or directory\n"),
      std::string::npos)
      << text;
}

TEST(LookPathTest, FindsExecutableFilesOnTheSearchPath) {
  rig::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b/folder");
  writeProgram(tmp / "b/tool", "#!/bin/sh\n");
  rig::WriteText(tmp / "a/plain", "");
  rig::ScopedEnv env;
  env.Set("PATH", tmp / "a" + ":" + tmp / "b");
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"tool", true},         {"plain", false},         {"folder", false}, {"absent", false},
      {tmp / "b/tool", true}, {tmp / "a/plain", false}, {"", false},       {"b/tool", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lookPath(c.name), c.want) << c.name;
  env.Set("PATH", "");
  EXPECT_FALSE(lookPath("tool"));
}

}  // namespace
}  // namespace tovrin::agent
