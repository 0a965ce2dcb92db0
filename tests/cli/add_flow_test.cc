// "add" end to end: the program in a pseudo-terminal, the local service as a real
// process, and the approval posted as a browser would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "rig/local_service.h"
#include "rig/process.h"
#include "rig/terminal.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;
using rig::Terminal;

class AddFlowTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"HOME=" + home.path(),
            "PATH=/usr/bin:/bin",
            "XDG_CONFIG_HOME=" + (home / "config"),
            "XDG_RUNTIME_DIR=" + (home / "run"),
            "XDG_STATE_HOME=" + (home / "state"),
            "DISPLAY=:65000",
            "SSH_CONNECTION=1 2 3 4",  // no browser is opened on this desktop
            "TERM=dumb",
            "TOVRIN_LOCAL_SERVER_URL=" + service.ServerURL(),
            "TOVRIN_LOCAL_APP_URL=" + service.AppURL()};
  }
  std::string program() const { return rig::ProgramDir() + "/tovrin-local"; }
  std::string code(const Terminal& t) const {
    std::smatch m;
    static const std::regex shown("approve code ([A-Z0-9]{4})-([A-Z0-9]{4})");
    if (!std::regex_search(t.Output(), m, shown)) return "";
    return m[1].str() + m[2].str();
  }
  ~AddFlowTest() override { rig::RunProcess({program(), "quit"}, env()); }

  rig::TempDir home;
  rig::LocalService service;
};

TEST_F(AddFlowTest, AddsTheComputerAfterApprovalAndAllow) {
  Terminal t({program(), "add", "My", "Laptop"}, env());
  ASSERT_TRUE(t.WaitFor("Waiting for approval… (Ctrl+C cancels)")) << t.Output();
  EXPECT_NE(t.Output().find("On any device signed in to Tovrin, open:\r\n\r\n  " +
                            service.AppURL() + "/device?user_code="),
            std::string::npos)
      << t.Output();
  std::string userCode = code(t);
  ASSERT_EQ(userCode.size(), 8u) << t.Output();

  EXPECT_EQ(service.Decide(userCode, "new@example.com", "approve"), 200);
  ASSERT_TRUE(t.WaitFor("new@example.com approved adding this computer.")) << t.Output();
  // The account is new: the question waits ten seconds after the warning.
  EXPECT_TRUE(t.WaitFor("This account is new, so take a moment to read the warning above…"));
  ASSERT_TRUE(t.WaitFor("Allow? Type yes, no, or report: ", 40s)) << t.Output();
  ASSERT_TRUE(t.Type("maybe\n"));
  ASSERT_TRUE(rig::Eventually([&] {
    t.WaitFor("__never__", 50ms);
    size_t first = t.Output().find("Allow? Type yes, no, or report: ");
    return t.Output().find("Allow? Type yes, no, or report: ", first + 1) != std::string::npos;
  }));
  ASSERT_TRUE(t.Type("YES\n"));
  ASSERT_TRUE(t.WaitFor("is now reachable from " + service.AppURL() + " while Tovrin is running."))
      << t.Output();
  EXPECT_NE(t.Output().find("Added. My Laptop is now reachable"), std::string::npos);
  EXPECT_EQ(t.Wait(10s), 0);

  struct stat st {};
  ASSERT_EQ(stat((home / "config/tovrin-local/credential").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto status = rig::RunProcess({program(), "status"}, env());
  EXPECT_NE(status.out.find("Account        new@example.com\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Computer       My Laptop\n"), std::string::npos);
  // Tokens stay out of the agent's log.
  std::string token = rig::ReadText(home / "config/tovrin-local/credential");
  token = token.substr(token.find(' ') + 1);
  token.pop_back();
  EXPECT_EQ(rig::ReadText(home / "state/tovrin-local/tovrin-local.log").find(token),
            std::string::npos);
}

TEST_F(AddFlowTest, AddsToTheServerItNamesAndKeepsItForTheNextStart) {
  // The build's own server (nothing listens there) is not where this computer goes.
  std::vector<std::string> vars;
  for (const auto& v : env()) {
    if (!v.starts_with("TOVRIN_LOCAL_")) vars.push_back(v);
  }
  Terminal t({program(), "add", "Desk", "--server", service.ServerURL() + "/"}, vars);
  ASSERT_TRUE(t.WaitFor("Waiting for approval… (Ctrl+C cancels)")) << t.Output();
  // The chosen server serves its approval page on its own origin.
  EXPECT_NE(t.Output().find("  " + service.ServerURL() + "/device?user_code="), std::string::npos)
      << t.Output();
  std::string userCode = code(t);
  ASSERT_EQ(userCode.size(), 8u) << t.Output();
  EXPECT_EQ(service.Decide(userCode, "old@example.com", "approve"), 200);
  ASSERT_TRUE(t.WaitFor("Allow? Type yes, no, or report: ", 40s)) << t.Output();
  ASSERT_TRUE(t.Type("yes\n"));
  ASSERT_TRUE(t.WaitFor("is now reachable from " + service.ServerURL())) << t.Output();
  EXPECT_EQ(t.Wait(10s), 0);

  // A new agent starts with the same server.
  ASSERT_EQ(rig::RunProcess({program(), "quit"}, vars).status, 0);
  // The answer comes before the agent is gone; it is gone once its lock is free.
  ASSERT_TRUE(rig::Eventually([&] {
    int fd = ::open((home / "config/tovrin-local/app.lock").c_str(), O_RDWR | O_CLOEXEC);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }));
  auto paused = rig::RunProcess({program(), "pause"}, vars);
  ASSERT_EQ(paused.status, 0) << paused.out << paused.err;
  auto status = rig::RunProcess({program(), "status"}, vars);
  EXPECT_NE(status.out.find("Server         " + service.ServerURL() + "\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Account        old@example.com\n"), std::string::npos) << status.out;
}

TEST_F(AddFlowTest, CtrlCWhileWaitingCancelsWithStatus130) {
  Terminal t({program(), "add"}, env());
  ASSERT_TRUE(t.WaitFor("Waiting for approval…")) << t.Output();
  ASSERT_TRUE(t.Interrupt());
  EXPECT_TRUE(t.WaitFor("Cancelled. This computer wasn't added."));
  EXPECT_EQ(t.Wait(10s), 130);
  auto status = rig::RunProcess({program(), "status"}, env());
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Not added. Run: tovrin-local add"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::cli
