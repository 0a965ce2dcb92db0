#include "agent/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "rig/process.h"

extern char** environ;

namespace tovrin::agent {
namespace {

pid_t start(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ReaperTest, CollectsFinishedChildrenAndLeavesRunningOnesAlone) {
  pid_t quick = start({"true"});
  pid_t slow = start({"sleep", "60"});
  {
    Reaper reaper;
    ASSERT_TRUE(reaper.Watch(quick).ok());
    ASSERT_TRUE(reaper.Watch(slow).ok());
    // Without being waited for, the finished child would stay a zombie.
    EXPECT_TRUE(rig::Eventually([&] { return gone(quick); }));
  }
  // The reaper is gone; the running child was neither killed nor collected.
  int status = 0;
  EXPECT_EQ(waitpid(slow, &status, WNOHANG), 0);
  kill(slow, SIGKILL);
  EXPECT_EQ(waitpid(slow, &status, 0), slow);
}

TEST(ReaperTest, RefusesWhatIsNoProcess) {
  Reaper reaper;
  EXPECT_FALSE(reaper.Watch(-1).ok());
}

}  // namespace
}  // namespace tovrin::agent
