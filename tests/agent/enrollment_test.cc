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
#include "rig/recording_signaling.h"
#include "rig/scoped_env.h"
#include "rig/scripted_http.h"
#include "rig/scripted_ws.h"
#include "rig/test_ca.h"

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

// A second service, where the add names it, that gives the computer another identity.
rig::ScriptedHTTPServer::Handler otherService() {
  return [](const rig::HTTPRequest& r) -> rig::HTTPAnswer {
    if (r.target == "/api/enrollment" && r.method == "POST") return {200, kCode};
    if (r.target == "/api/enrollment/token") {
      return {200, R"({"deviceID":"dev-2","deviceToken":"tok-2","accountEmail":"b@example.org"})"};
    }
    if (r.target == "/api/devices/dev-2") return {204, ""};
    return {404, ""};
  };
}

bool saw(const rig::ScriptedHTTPServer& server, const std::string& method,
         const std::string& target) {
  for (const auto& r : server.Requests()) {
    if (r.method == method && r.target == target) return true;
  }
  return false;
}

TEST_F(EnrollmentTest, AServerNamedByAddIsKeptForEveryLaterStart) {
  start(service(false));
  rig::RecordingSignaling signaling;
  model->SetSignaling(&signaling);
  rig::ScriptedHTTPServer other(otherService());
  ASSERT_TRUE(model->AddToAccount("Desk", false, other.URL() + "/").ok());
  ASSERT_TRUE(loop.RunUntil([&] { return status().pendingComputer.has_value(); }));
  EXPECT_TRUE(saw(other, "POST", "/api/enrollment"));
  EXPECT_TRUE(server->Requests().empty());
  // Nothing changes here until the computer is allowed.
  EXPECT_EQ(status().server, env.ServerURL);

  ASSERT_TRUE(model->Allow().ok());
  Status s = status();
  EXPECT_TRUE(s.enrolled);
  EXPECT_EQ(s.server, other.URL());
  EXPECT_EQ(s.appURL, other.URL());
  EXPECT_EQ(signaling.server, other.URL());
  EXPECT_FALSE(signaling.secure);
  EXPECT_EQ(signaling.calls.back(), "connect dev-2 tok-2");
  EXPECT_EQ(Store(env.ConfigDir()).Load().Server, other.URL());

  // The next start goes there too, for the key's requests as much as for the connection.
  model.reset();
  model = std::make_unique<Model>(env, loop, "");
  rig::RecordingSignaling later;
  model->SetSignaling(&later);
  EXPECT_EQ(status().server, other.URL());
  EXPECT_EQ(later.server, other.URL());
  model->RemoveFromAccount();
  ASSERT_TRUE(loop.RunUntil([&] { return !status().working; }));
  EXPECT_TRUE(saw(other, "DELETE", "/api/devices/dev-2"));
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(EnrollmentTest, MovingToAnotherServerKeepsTheOldKeyUntilTheNewAddIsAllowed) {
  start(service(false));
  addUntilApproved();
  ASSERT_TRUE(model->Allow().ok());
  rig::RecordingSignaling signaling;
  model->SetSignaling(&signaling);

  // Naming the server in use is no move.
  base::Status same = model->AddToAccount("", false, env.ServerURL);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Message(), "This computer is already added to a@example.com.");

  rig::ScriptedHTTPServer other(otherService());
  ASSERT_TRUE(model->AddToAccount("", false, other.URL()).ok());
  ASSERT_TRUE(loop.RunUntil([&] { return status().pendingComputer.has_value(); }));
  Status s = status();
  EXPECT_TRUE(s.enrolled);
  EXPECT_EQ(s.accountEmail, "a@example.com");
  EXPECT_EQ(rig::ReadText(env.ConfigDir() + "/credential"), "dev-1 tok-1\n");
  EXPECT_FALSE(sawRequest("DELETE", "/api/devices/dev-1"));

  ASSERT_TRUE(model->Allow().ok());
  s = status();
  EXPECT_TRUE(s.enrolled);
  EXPECT_EQ(s.accountEmail, "b@example.org");
  EXPECT_EQ(s.server, other.URL());
  EXPECT_EQ(rig::ReadText(env.ConfigDir() + "/credential"), "dev-2 tok-2\n");
  EXPECT_EQ(signaling.calls.back(), "connect dev-2 tok-2");
  // The old server stops listing a computer that can never come back to it.
  EXPECT_TRUE(rig::Eventually([&] { return sawRequest("DELETE", "/api/devices/dev-1"); }));
}

TEST_F(EnrollmentTest, RefusingAMoveLeavesTheComputerWhereItWas) {
  start(service(false));
  addUntilApproved();
  ASSERT_TRUE(model->Allow().ok());
  rig::ScriptedHTTPServer other(otherService());
  ASSERT_TRUE(model->AddToAccount("", false, other.URL()).ok());
  ASSERT_TRUE(loop.RunUntil([&] { return status().pendingComputer.has_value(); }));
  model->Refuse(false);
  ASSERT_TRUE(loop.RunUntil([&] { return !status().pendingComputer.has_value(); }));
  Status s = status();
  EXPECT_TRUE(s.enrolled);
  EXPECT_EQ(s.accountEmail, "a@example.com");
  EXPECT_EQ(s.server, env.ServerURL);
  EXPECT_EQ(rig::ReadText(env.ConfigDir() + "/credential"), "dev-1 tok-1\n");
  // The refusal goes to the server that approved, never to the one in use.
  EXPECT_TRUE(saw(other, "DELETE", "/api/devices/dev-2"));
  EXPECT_FALSE(sawRequest("DELETE", "/api/devices/dev-1"));
}

TEST_F(EnrollmentTest, AnAddNamingABadServerStartsNothing) {
  start(service(false));
  base::Status added = model->AddToAccount("Desk", false, "http://tovrin.example.org");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().Message(),
            "Only a server on this computer can be reached over plain http://. Use https://.");
  EXPECT_FALSE(status().working);
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(EnrollmentTest, AServerThatCannotBeTrustedIsNamedInTheStatus) {
  start(service(false));
  rig::TestCA ca;
  rig::TLSFiles wrongName = ca.Issue("other.localhost");
  ASSERT_EQ(ca.Problem(), "");
  rig::ScopedEnv trust;
  trust.Set("SSL_CERT_FILE", ca.CAFile());
  rig::ScriptedWSServer untrusted([](rig::WSConn&) {}, wrongName,
                                  [](const rig::WSConn&) { return 404; });
  const std::string url = "https://agent.localhost:" + std::to_string(untrusted.Port());
  ASSERT_TRUE(model->AddToAccount("Desk", false, url).ok());
  ASSERT_TRUE(loop.RunUntil([&] { return !status().working; }));
  Status s = status();
  EXPECT_EQ(s.error,
            "The server agent.localhost could not be trusted: its certificate is for another "
            "name.");
  EXPECT_FALSE(s.pendingCode.has_value());
  EXPECT_FALSE(s.enrolled);
  // Nothing was kept of a server that could not be reached safely.
  EXPECT_EQ(s.server, env.ServerURL);
  EXPECT_EQ(Store(env.ConfigDir()).Load().Server, "");
}

// Sessions relay through the build's TURN host, or through the chosen server's own host and
// the relays it names on this computer's connection; a viewer's announcement adds none.
TEST_F(EnrollmentTest, RelaysFollowTheChosenServerAndWhatItNamesToThisComputer) {
  start(service(false));
  rig::RecordingSignaling signaling;
  model->SetSignaling(&signaling);
  auto hosts = [&] { return model->Relays().hosts; };
  EXPECT_EQ(hosts(), std::vector<std::string>{env.TurnHost});
  EXPECT_FALSE(model->Relays().plainTCP);
  // Without a chosen server what the build's server names changes nothing.
  signaling.OnMessage(nlohmann::json{{"type", "host-ready"}, {"relays", {"relay.example.org"}}});
  EXPECT_EQ(hosts(), std::vector<std::string>{env.TurnHost});

  rig::ScriptedHTTPServer other(otherService());
  ASSERT_TRUE(model->AddToAccount("Desk", false, other.URL()).ok());
  ASSERT_TRUE(loop.RunUntil([&] { return status().pendingComputer.has_value(); }));
  ASSERT_TRUE(model->Allow().ok());
  EXPECT_EQ(hosts(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(model->Relays().plainTCP);

  signaling.OnMessage(nlohmann::json{{"type", "host-ready"},
                                     {"relays", {"relay.example.org", 7, "", "2001:db8::1"}}});
  EXPECT_EQ(hosts(), (std::vector<std::string>{"127.0.0.1", "relay.example.org", "2001:db8::1"}));
  // A viewer's announcement is no word of the server's.
  signaling.OnMessage(nlohmann::json{
      {"type", "viewer-ready"}, {"sessionID", "s1"}, {"relays", {"viewer-relay.example.net"}}});
  EXPECT_EQ(hosts(), (std::vector<std::string>{"127.0.0.1", "relay.example.org", "2001:db8::1"}));
  // Each connection's confirmation says it anew.
  signaling.OnMessage(nlohmann::json{{"type", "host-ready"}});
  EXPECT_EQ(hosts(), std::vector<std::string>{"127.0.0.1"});
}

// The user's choice, else the system's file, else the build's.
TEST(ServerChoiceTest, TheStoredChoiceThenTheSystemFileThenTheBuild) {
  struct Case {
    std::optional<std::string> file;  // the system file's text; none: no file
    std::string stored;
    std::string want;  // empty: the build's
  } cases[] = {
      {std::nullopt, "", ""},
      {"# the office's server\nhttps://sys.example.org\n", "", "https://sys.example.org"},
      {"https://sys.example.org\n", "https://mine.example.org", "https://mine.example.org"},
      {std::nullopt, "https://mine.example.org", "https://mine.example.org"},
      {"http://sys.example.org\n", "", ""},                        // a bad file is ignored
      {"https://a.example.org\nhttps://b.example.org\n", "", ""},  // so is a second URL
      {"https://sys.example.org\n", "https://bad.example.org/x", "https://sys.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)") + " / " + c.stored);
    rig::TempDir home;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    env::Environment env =
        env::ForDeployment("local", [](const char*) -> const char* { return nullptr; });
    env.ServerFile = home / "server";
    if (c.file) rig::WriteText(env.ServerFile, *c.file);
    if (!c.stored.empty()) {
      Settings stored;
      stored.Server = c.stored;
      ASSERT_TRUE(Store(env.ConfigDir()).Save(stored).ok());
    }
    rig::FakeLoop loop;
    Model model(env, loop, "");
    rig::RecordingSignaling signaling;
    model.SetSignaling(&signaling);
    const std::string want = c.want.empty() ? env.ServerURL : c.want;
    Status s = model.Status();
    EXPECT_EQ(s.server, want);
    EXPECT_EQ(s.appURL, c.want.empty() ? env.AppURL : c.want);
    EXPECT_EQ(model.EnrollmentClient().BaseURL, want);
    EXPECT_EQ(signaling.server, want);
    EXPECT_EQ(signaling.secure, !c.want.empty());
  }
}

}  // namespace
}  // namespace tovrin::agent
