// The model's account operations against a scripted service, on a loop whose clock
// the test moves: the new account's wait passes without waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "agent/model.h"
#include "base/signal.h"
#include "rig/fake_loop.h"
#include "rig/process.h"
#include "rig/scripted_http.h"

namespace tovrin::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kCode =
    R"({"device_code":"dc-1","user_code":"ABCDEFGH","expires_in":600,"interval":1})";

std::string approved(bool newAccount) {
  return fmt::format(
      R"({{"deviceID":"dev-1","deviceToken":"tok-1","accountEmail":"a@example.com","newAccount":{}}})",
      newAccount);
}

class EnrollmentTest : public ::testing::Test {
 protected:
  void start(rig::ScriptedHTTPServer::Handler handler) {
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("DISPLAY", ":65000", 1);
    server = std::make_unique<rig::ScriptedHTTPServer>(std::move(handler));
    model = std::make_unique<Model>(env, loop, "");
    model->EnrollmentClient().BaseURL = server->URL();
    // Poll rounds without waiting.
    model->EnrollmentClient().Sleep = [](std::stop_token stop, std::chrono::milliseconds) {
      return !stop.stop_requested();
    };
  }
  // The test's thread is the loop's: the model's operations run on it directly.
  Status status() { return model->Status(); }
  bool sawRequest(const std::string& method, const std::string& target) {
    for (const auto& r : server->Requests()) {
      if (r.method == method && r.target == target) return true;
    }
    return false;
  }
  // Adds and waits until the approved computer waits for Allow.
  void addUntilApproved() {
    base::Status added = model->AddToAccount("Desk", false);
    ASSERT_TRUE(added.ok()) << added.error().Message();
    ASSERT_TRUE(loop.RunUntil([&] { return status().pendingComputer.has_value(); }));
  }

  rig::TempDir home;
  env::Environment env =
      env::ForDeployment("local", [](const char*) -> const char* { return nullptr; });
  rig::FakeLoop loop;
  std::unique_ptr<rig::ScriptedHTTPServer> server;
  std::unique_ptr<Model> model;  // goes first; what it posted and never ran goes with the loop
};

rig::ScriptedHTTPServer::Handler service(bool newAccount, int reportStatus = 204) {
  return [=](const rig::HTTPRequest& r) -> rig::HTTPAnswer {
    if (r.target == "/api/enrollment" && r.method == "POST") return {200, kCode};
    if (r.target == "/api/enrollment/token") return {200, approved(newAccount)};
    if (r.target == "/api/devices/dev-1/report") return {reportStatus, ""};
    if (r.target == "/api/devices/dev-1") return {204, ""};
    return {404, ""};
  };
}

TEST_F(EnrollmentTest, ANewAccountMustWaitTenSecondsBeforeAllowing) {
  start(service(true));
  addUntilApproved();
  Status s = status();
  EXPECT_EQ(s.pendingComputer->accountEmail, "a@example.com");
  EXPECT_TRUE(s.pendingComputer->newAccount);
  EXPECT_EQ(s.pendingComputer->allowInSeconds, 10);
  EXPECT_FALSE(s.pendingCode.has_value());

  loop.Advance(3200ms);
  base::Status allowed = model->Allow();
  ASSERT_FALSE(allowed.ok());
  EXPECT_EQ(allowed.error().Message(), "Wait 7 more seconds, then allow.");
  EXPECT_EQ(status().pendingComputer->allowInSeconds, 7);

  loop.Advance(6800ms);
  EXPECT_EQ(status().pendingComputer->allowInSeconds, 0);
  allowed = model->Allow();
  ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
  s = status();
  EXPECT_TRUE(s.enrolled);
  EXPECT_EQ(s.accountEmail, "a@example.com");
  EXPECT_EQ(s.deviceName, "Desk");
  struct stat st {};
  ASSERT_EQ(stat((env.ConfigDir() + "/credential").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(rig::ReadText(env.ConfigDir() + "/credential"), "dev-1 tok-1\n");

  base::Status again = model->AddToAccount("", false);
  EXPECT_EQ(again.error().Message(), "This computer is already added to a@example.com.");
}

TEST_F(EnrollmentTest, AnExistingAccountIsAllowedAtOnce) {
  start(service(false));
  addUntilApproved();
  EXPECT_EQ(status().pendingComputer->allowInSeconds, 0);
  EXPECT_TRUE(model->Allow().ok());
  EXPECT_TRUE(status().enrolled);
}

TEST_F(EnrollmentTest, AKeyThatCannotBeSavedTakesTheComputerOffTheAccountAgain) {
  start(service(false));
  addUntilApproved();
  // A folder where the settings file belongs makes saving fail, even for root.
  fs::remove(env.ConfigDir() + "/settings.json");
  fs::create_directories(env.ConfigDir() + "/settings.json/in-the-way");
  base::Status allowed = model->Allow();
  const std::string text = "Couldn't save this computer's sign-in key. Check that " +
                           env.ConfigDir() + " is writable, then try again.";
  ASSERT_FALSE(allowed.ok());
  EXPECT_EQ(allowed.error().Message(), text);
  EXPECT_FALSE(fs::exists(env.ConfigDir() + "/credential"));
  Status s = status();
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(s.error, text);
  EXPECT_TRUE(rig::Eventually([&] { return sawRequest("DELETE", "/api/devices/dev-1"); }));
}

TEST_F(EnrollmentTest, CancellingWhileTheCodeIsRequestedLeavesNoCode) {
  start([](const rig::HTTPRequest& r) -> rig::HTTPAnswer {
    if (r.target == "/api/enrollment" && r.method == "POST") return {200, kCode};
    return {400, R"({"error":"authorization_pending"})"};
  });
  // The first poll round waits as a real interval does, until the add is cancelled.
  auto pollCancelled = std::make_shared<base::Signal>();
  model->EnrollmentClient().Sleep = [pollCancelled](std::stop_token stop,
                                                    std::chrono::milliseconds) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    pollCancelled->Raise();
    return false;
  };
  (void)model->AddToAccount("Desk", false);
  EXPECT_TRUE(status().working);
  // The code is on its way to the loop: it arrives after the cancel.
  ASSERT_TRUE(loop.WaitPosted());
  model->CancelAddToAccount();
  loop.RunPending();
  ASSERT_TRUE(pollCancelled->WaitFor(10s));
  Status s = status();
  EXPECT_FALSE(s.working);
  EXPECT_FALSE(s.pendingCode.has_value());
  EXPECT_FALSE(sawRequest("POST", "/api/enrollment/token"));
  // A new addition can start.
  EXPECT_TRUE(model->AddToAccount("Desk", false).ok());
}

TEST_F(EnrollmentTest, ACodeIsShownWhileItWaitsForApproval) {
  start([](const rig::HTTPRequest& r) -> rig::HTTPAnswer {
    if (r.target == "/api/enrollment" && r.method == "POST") return {200, kCode};
    return {400, R"({"error":"authorization_pending"})"};
  });
  (void)model->AddToAccount("  Desk  ", false);
  ASSERT_TRUE(loop.RunUntil([&] { return status().pendingCode.has_value(); }));
  Status s = status();
  EXPECT_EQ(s.pendingCode->userCode, "ABCDEFGH");
  EXPECT_EQ(s.pendingCode->displayCode, "ABCD-EFGH");
  EXPECT_EQ(s.pendingCode->approvalURL, env.AppURL + "/device?user_code=ABCDEFGH");
  EXPECT_FALSE(s.pendingCode->expiresAt.empty());
  EXPECT_EQ(s.deviceName, "Desk");
  base::Status second = model->AddToAccount("Desk", false);
  EXPECT_EQ(second.error().Message(), "Adding this computer is already in progress.");

  model->CancelAddToAccount();
  EXPECT_FALSE(status().pendingCode.has_value());
  EXPECT_TRUE(rig::Eventually([&] { return sawRequest("DELETE", "/api/enrollment"); }));
}

TEST_F(EnrollmentTest, ATooManyAttemptsReportKeepsTheComputerWaitingThenDenyWorks) {
  start(service(false, 429));
  addUntilApproved();
  model->Refuse(true);
  ASSERT_TRUE(loop.RunUntil([&] { return !status().working; }));
  Status s = status();
  EXPECT_EQ(s.error, "Too many attempts. Wait a minute and try again.");
  ASSERT_TRUE(s.pendingComputer.has_value());

  model->Refuse(false);
  ASSERT_TRUE(loop.RunUntil([&] { return !status().pendingComputer.has_value(); }));
  s = status();
  EXPECT_EQ(s.notice, "Not added. a@example.com can't reach this computer.");
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(sawRequest("DELETE", "/api/devices/dev-1"));
}

TEST_F(EnrollmentTest, RemovingAnEnrolledComputerTellsTheServiceAndForgetsTheKey) {
  start(service(false));
  addUntilApproved();
  (void)model->Allow();
  model->RemoveFromAccount();
  ASSERT_TRUE(loop.RunUntil([&] { return !status().working; }));
  Status s = status();
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(s.notice, "Removed. This computer can't be reached from your account any more.");
  EXPECT_EQ(s.deviceName, "Desk");
  EXPECT_FALSE(fs::exists(env.ConfigDir() + "/credential"));
  EXPECT_TRUE(sawRequest("DELETE", "/api/devices/dev-1"));
}

}  // namespace
}  // namespace tovrin::agent
