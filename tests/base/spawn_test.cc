// Programs started with no shell: what the child gets, whatever this process changed.
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovrin::base {
namespace {

namespace fs = std::filesystem;

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("spawn_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell script (the child under test is the shell itself) that writes to out, and
  // returns what it wrote.
  std::string run(const std::string& script, const SpawnOptions& options) {
    std::string out = (dir_ / "out").string();
    auto pid = Spawn({"/bin/sh", "-c", script, "sh", out}, options);
    if (!pid) return "spawn failed: " + pid.error().Message();
    int status = 0;
    ::waitpid(*pid, &status, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(SpawnTest, TheChildStartsFreshWhateverThisProcessBlockedOrIgnored) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);

  // SigBlk and SigIgn as the kernel reports them for the child, then the size of its
  // standard input.
  std::istringstream seen(
      run("grep -E '^Sig(Blk|Ign)' /proc/self/status | cut -f2 > \"$1\"; cat | wc -c >> \"$1\"; "
          "echo stderr >&2",
          {}));

  sigaction(SIGINT, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string blocked, ignored, input;
  seen >> blocked >> ignored >> input;
  EXPECT_EQ(blocked, "0000000000000000");
  // The C library's own real-time signals (32 and up) are its business: only the standard
  // ones are checked.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
  EXPECT_EQ(input, "0");
}

TEST_F(SpawnTest, OptionsChooseTheEnvironmentAndTheSession) {
  EXPECT_EQ(run("echo \"$ONLY,${HOME:-unset}\" > \"$1\"", {.environment = {{"ONLY=this"}}}),
            "this,unset\n");

  // In a session of its own the child leads it: its session id is its own process id.
  std::string alone =
      run("ps -o sid= -p $$ | tr -d ' ' > \"$1\"; echo $$ >> \"$1\"", {.newSession = true});
  std::istringstream lines(alone);
  std::string sid, pid;
  std::getline(lines, sid);
  std::getline(lines, pid);
  EXPECT_EQ(sid, pid) << alone;
  std::string shared = run("ps -o sid= -p $$ | tr -d ' ' > \"$1\"", {});
  EXPECT_EQ(shared, std::to_string(::getsid(0)) + "\n");
}

// Standard error joins the output only when asked; otherwise it goes nowhere.
TEST_F(SpawnTest, ErrorsJoinTheOutputWhenAsked) {
  for (bool joined : {true, false}) {
    SCOPED_TRACE(joined);
    std::string path = (dir_ / "joined").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto pid = Spawn({"/bin/sh", "-c", "echo out; echo err >&2"},
                     {.output = fd, .errorsToOutput = joined});
    ::close(fd);
    ASSERT_TRUE(pid) << pid.error().Message();
    int status = 0;
    ::waitpid(*pid, &status, 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), joined ? "out\nerr\n" : "out\n");
  }
}

TEST_F(SpawnTest, TheSearchPathIsUsedOnlyWhenAsked) {
  auto found = Spawn({"true"}, {.searchPath = true});
  ASSERT_TRUE(found) << found.error().Message();
  int status = -1;
  ::waitpid(*found, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto missing = Spawn({"true"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "No such file or directory");
  EXPECT_FALSE(Spawn({}));
}

}  // namespace
}  // namespace tovrin::base
