#include "agent/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "rig/fake_loop.h"
#include "rig/process.h"
#include "rig/recording_signaling.h"
#include "rig/xserver.h"

namespace tovrin::agent {
namespace {

// Records what the model asks of the power component.
struct RecordingPower : PowerPort {
  std::vector<std::string> calls;
  bool active = false, refused = false;
  void Start() override { calls.push_back("start"); }
  void Stop() override { calls.push_back("stop"); }
  void Set(bool keep, bool active) override {
    calls.push_back(fmt::format("set {} {}", keep, active));
  }
  void BeginSession() override { calls.push_back("begin session"); }
  void EndSession() override { calls.push_back("end session"); }
  bool Active() const override { return active; }
  bool Refused() const override { return refused; }
};

class ModelTest : public ::testing::Test {
 protected:
  ModelTest() {
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.path() + "/run").c_str(), 1);
    unsetenv("TOVRIN_RESTARTED_FOR_UPDATE");
    // No desktop unless a test starts one: a display that does not exist.
    setenv("DISPLAY", ":65000", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
  }
  env::Environment env =
      env::ForDeployment("local", [](const char*) -> const char* { return nullptr; });
  std::string configDir() const { return env.ConfigDir(); }
  std::unique_ptr<Model> makeModel(const std::string& display = "") {
    auto m = std::make_unique<Model>(env, loop, display);
    m->SetSignaling(&signaling);
    m->SetPower(&power);
    return m;
  }
  void enroll(const std::string& email) {
    Store store(configDir());
    ASSERT_TRUE(store.Save({"Desk", "dev-1", email, false, false}).ok());
    ASSERT_TRUE(store.SaveCredential("dev-1", "tok").ok());
  }
  // Starts the model online and has it host the session "s1" of a browser's announcement.
  void hostSession(Model& m) {
    m.Start();
    signaling.OnState(true, "");
    signaling.OnMessage({{"type", "viewer-ready"},
                         {"sessionID", "s1"},
                         {"lifecycleVersion", 1},
                         {"iceServers", nlohmann::json::array()}});
    ASSERT_TRUE(loop.RunUntil([&] { return m.Status().session.has_value(); }));
    signaling.calls.clear();
  }
  // Where a call is in the record; its size when it is not there.
  long callAt(const std::string& call) const {
    return std::find(signaling.calls.begin(), signaling.calls.end(), call) -
           signaling.calls.begin();
  }

  rig::TempDir home;
  // The test's thread is the loop's: it runs what is posted and moves the clock.
  rig::FakeLoop loop;
  rig::RecordingSignaling signaling;
  RecordingPower power;
};

TEST_F(ModelTest, SubscribeDeliversTheCurrentStatusAtOnceThenEveryChange) {
  auto m = makeModel();
  std::vector<Status> seen;
  auto unsubscribe = m->Subscribe([&](const Status& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].paused);
  m->SetPaused(true);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].paused);
  unsubscribe();
  m->SetPaused(false);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ModelTest, PausingTwiceSavesOnceAndSendsOneAccessState) {
  auto m = makeModel();
  m->SetPaused(true);
  EXPECT_TRUE(Store(configDir()).Load().Paused);
  // A second save would bring the file back.
  std::filesystem::remove(configDir() + "/settings.json");
  m->SetPaused(true);
  EXPECT_FALSE(std::filesystem::exists(configDir() + "/settings.json"));
  EXPECT_EQ(signaling.calls, (std::vector<std::string>{"paused", "access-state"}));
  EXPECT_EQ(power.calls, (std::vector<std::string>{"end session", "set false false"}));
}

TEST_F(ModelTest, SetNameTrimsCutsAndRefuses) {
  auto m = makeModel();
  // 81 code points of a three-byte script: 80 stay.
  std::string longName;
  for (int i = 0; i < 81; ++i) longName += "\u3042";
  ASSERT_TRUE(m->SetName("  " + longName + "\n").ok());
  EXPECT_EQ(m->Status().deviceName.size(), 80u * 3);
  EXPECT_EQ(Store(configDir()).Load().DeviceName, m->Status().deviceName);

  auto empty = m->SetName(" \t ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "Enter a name for this computer.");

  enroll("a@example.com");
  auto m2 = makeModel();
  auto enrolled = m2->SetName("Desk");
  ASSERT_FALSE(enrolled.ok());
  EXPECT_EQ(enrolled.error().Message(), "Rename this computer from your account in the browser.");
}

TEST_F(ModelTest, AFailedSaveKeepsTheValueAndShowsTheError) {
  // A file where the settings folder should be makes every save fail, even for root.
  std::filesystem::create_directories(home.path() + "/config");
  rig::WriteText(configDir(), "in the way");
  auto m = makeModel();
  m->SetKeepReachable(true);
  Status s = m->Status();
  EXPECT_TRUE(s.keepReachable);
  EXPECT_EQ(s.error, "Couldn't save a change to " + configDir() +
                         ", so it will be undone when Tovrin Local restarts. Make sure that "
                         "folder is writable, then change the setting again.");
  std::filesystem::remove(configDir());
  m->SetKeepReachable(true);
  EXPECT_EQ(m->Status().error, "");
}

TEST_F(ModelTest, EnrolledStatusAndSummaryFollowTheStoredEmail) {
  enroll("a@example.com");
  auto m = makeModel();
  EXPECT_TRUE(m->Status().enrolled);
  EXPECT_EQ(m->Status().accountEmail, "a@example.com");
  EXPECT_EQ(m->SessionSummary(),
            "a@example.com is viewing and controlling this computer from a browser.");

  enroll("");
  auto m2 = makeModel();
  auto j = StatusJSON(m2->Status());
  EXPECT_TRUE(j["enrolled"].get<bool>());
  EXPECT_FALSE(j.contains("accountEmail"));
  EXPECT_EQ(m2->SessionSummary(),
            "A browser signed in to your account is viewing and controlling this computer.");

  // Deleting the credential from outside counts at the next status.
  Store(configDir()).DeleteCredential();
  EXPECT_FALSE(m2->Status().enrolled);
}

TEST_F(ModelTest, StartConnectsWhenEnrolledAndShowsTheUpdateNotice) {
  enroll("a@example.com");
  setenv("TOVRIN_RESTARTED_FOR_UPDATE", "1", 1);
  auto m = makeModel();
  m->Start();
  EXPECT_EQ(m->Status().notice, "Updated to Tovrin Local 0.1.0-286.");
  EXPECT_EQ(std::getenv("TOVRIN_RESTARTED_FOR_UPDATE"), nullptr);
  EXPECT_EQ(signaling.calls, (std::vector<std::string>{"unpaused", "connect dev-1 tok"}));
  EXPECT_EQ(power.calls, (std::vector<std::string>{"start", "set false true"}));
  m->DismissMessages();
  EXPECT_EQ(m->Status().notice, "");
  m->Shutdown();
  EXPECT_EQ(signaling.calls.back(), "disconnect");
  EXPECT_EQ(power.calls.back(), "stop");
}

TEST_F(ModelTest, TheTickSendsAHeartbeatEveryFifteenSecondsUntilShutdown) {
  auto m = makeModel();
  m->Start();
  auto heartbeats = [&] {
    return std::count(signaling.calls.begin(), signaling.calls.end(), "heartbeat");
  };
  loop.Advance(std::chrono::milliseconds(14999));
  EXPECT_EQ(heartbeats(), 0);
  loop.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(heartbeats(), 1);
  loop.Advance(std::chrono::seconds(30));
  EXPECT_EQ(heartbeats(), 3);
  m->Shutdown();
  loop.Advance(std::chrono::minutes(1));
  EXPECT_EQ(heartbeats(), 3);
}

TEST_F(ModelTest, FindsTheDesktopShowsItAndNoticesWhenItGoes) {
  rig::XServer x;
  auto m = makeModel(x.display());
  m->Start();
  Status s = m->Status();
  EXPECT_EQ(s.desktop.display, x.display());
  EXPECT_EQ(s.desktop.session, "x11");
  EXPECT_TRUE(s.desktop.screen);
  EXPECT_TRUE(s.desktop.input);
  EXPECT_FALSE(s.desktop.resizable);  // Xvfb's only output cannot change size
  EXPECT_FALSE(s.desktop.server.empty());
  EXPECT_EQ(s.desktop.problem, "");
  EXPECT_NE(std::find(signaling.calls.begin(), signaling.calls.end(), "allowed true true"),
            signaling.calls.end());

  x.Kill();
  EXPECT_TRUE(rig::Eventually([&] {
    m->Tick();
    return !m->Status().desktop.screen;
  }));
  s = m->Status();
  EXPECT_EQ(s.desktop.session, "none");
  EXPECT_EQ(s.desktop.problem,
            "Tovrin can't find a desktop on this computer. Open Tovrin from a signed-in Xorg "
            "(X11) desktop session.");
  EXPECT_EQ(m->OpenDesktop(), nullptr);
  m->Shutdown();
}

TEST_F(ModelTest, StatusShowsPowerAndDesktopProblems) {
  auto m = makeModel();
  power.active = true;
  power.refused = true;
  m->SetKeepReachable(true);
  Status s = m->Status();
  EXPECT_TRUE(s.keptAwake);
  EXPECT_EQ(s.keepReachableProblem,
            "This desktop session isn't allowed to keep the computer awake. Turn off automatic "
            "suspend in the system's power settings instead.");
  EXPECT_EQ(s.desktop.session, "none");
  EXPECT_EQ(s.desktop.problem,
            "Tovrin can't find a desktop on this computer. Open Tovrin from a signed-in Xorg "
            "(X11) desktop session.");
  auto j = StatusJSON(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "environment", "version", "appURL", "server",
                                            "enrolled", "deviceName", "online", "paused",
                                            "keepReachable", "keptAwake", "keepReachableProblem",
                                            "openAtLogin", "working", "desktop"}));
  EXPECT_EQ(ParseStatus(nlohmann::json::parse(j.dump())), s);
}

// The connection's reports as the model turns them into status and messages.
TEST_F(ModelTest, SignalingStateBecomesOnlineStateAndAConfirmationTellsTheService) {
  enroll("a@example.com");
  auto m = makeModel();
  m->Start();
  signaling.calls.clear();

  signaling.OnState(false, "lost for a while");
  EXPECT_FALSE(m->Status().online);
  EXPECT_EQ(m->Status().error, "lost for a while");
  EXPECT_TRUE(signaling.calls.empty());

  signaling.OnState(true, "");
  EXPECT_TRUE(m->Status().online);
  EXPECT_EQ(m->Status().error, "");
  EXPECT_EQ(
      signaling.calls,
      (std::vector<std::string>{
          "access-state",
          R"(send {"type":"host.reachability","mode":"off","active":false,"lidClosed":false})"}));

  // An offline report without text keeps what the status already explains.
  signaling.OnState(false, "");
  EXPECT_FALSE(m->Status().online);
  EXPECT_EQ(m->Status().error, "");

  // Keep-reachable on while paused: the lock's state comes from the power component.
  m->SetKeepReachable(true);
  m->SetPaused(true);
  power.active = true;
  signaling.calls.clear();
  signaling.OnState(true, "");
  EXPECT_EQ(
      signaling.calls.back(),
      R"(send {"type":"host.reachability","mode":"always","active":true,"lidClosed":false,"reason":"paused"})");

  signaling.OnRevoked();
  Status s = m->Status();
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(s.notice,
            "This computer was removed from your account. Add it again to use it remotely.");
  EXPECT_EQ(signaling.calls.back(), "disconnect");
  m->Shutdown();
}

// The power component's sleep and wake reach the connection: it closes saying so, and
// dials again on waking. A change of its locks tells the service and the listeners.
TEST_F(ModelTest, PowerEventsReachTheConnectionAndTheListeners) {
  enroll("a@example.com");
  auto m = makeModel();
  m->Start();
  signaling.OnState(true, "");
  signaling.calls.clear();
  ASSERT_TRUE(power.OnSleep && power.OnWake && power.OnChange);
  auto flushed = power.OnSleep();
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->WaitFor(std::chrono::seconds(0)));
  power.OnWake();
  EXPECT_EQ(signaling.calls, (std::vector<std::string>{"sleep", "wake"}));

  m->SetKeepReachable(true);
  std::vector<Status> seen;
  auto unsubscribe = m->Subscribe([&](const Status& s) { seen.push_back(s); });
  signaling.calls.clear();
  power.active = true;
  power.OnChange();
  EXPECT_EQ(
      signaling.calls,
      (std::vector<std::string>{
          R"(send {"type":"host.reachability","mode":"always","active":true,"lidClosed":false})"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].keptAwake);
  unsubscribe();
  m->Shutdown();
}

// Which announcements of a browser start nothing, and what the service hears then.
TEST_F(ModelTest, AnnouncementsThatCannotBecomeSessions) {
  enroll("a@example.com");
  auto m = makeModel();
  m->Start();
  auto announce = [&](nlohmann::json extra) {
    nlohmann::json message = {{"type", "viewer-ready"}, {"sessionID", "s1"}};
    message.update(extra);
    signaling.calls.clear();
    signaling.OnMessage(message);
    return signaling.calls;
  };
  using Calls = std::vector<std::string>;
  EXPECT_EQ(announce({{"lifecycleVersion", 2}}), Calls{});
  EXPECT_EQ(announce(nlohmann::json::object()), Calls{});
  EXPECT_EQ(announce({{"lifecycleVersion", "1"}}), Calls{});
  EXPECT_EQ(announce({{"lifecycleVersion", 1}, {"sessionID", ""}}), Calls{});

  // No desktop here: refused, with what the person at the computer must do.
  EXPECT_EQ(announce({{"lifecycleVersion", 1}}),
            Calls{R"(send {"type":"session.failed","sessionID":"s1","reason":"permissions"})"});
  EXPECT_EQ(m->Status().error, kDesktopRefusal);
  EXPECT_FALSE(m->Status().session.has_value());

  m->SetPaused(true);
  EXPECT_EQ(announce({{"lifecycleVersion", 1}, {"sessionID", "s2"}}), Calls{"access-state"});

  // Messages for a session that is not this computer's change nothing.
  for (const char* type : {"answer", "ice-candidate", "session.viewerStopped", "session.failed"}) {
    signaling.calls.clear();
    signaling.OnMessage({{"type", type}, {"sessionID", "other"}});
    signaling.OnMessage({{"type", type}});
    EXPECT_EQ(signaling.calls, Calls{}) << type;
  }
  m->Shutdown();
}

#ifdef TOVRIN_WEBRTC_SESSIONS
// A session outlives a short loss of the signaling connection and ends after 8 seconds of it.
TEST_F(ModelTest, SignalingLostLongerThanTheGraceEndsTheSession) {
  rig::XServer x;
  enroll("a@example.com");
  auto m = makeModel(x.display());
  auto sent = [&](const std::string& text) {
    for (const auto& c : signaling.calls) {
      if (c.find(text) != std::string::npos) return true;
    }
    return false;
  };
  m->Start();
  signaling.OnState(true, "");
  signaling.OnMessage({{"type", "viewer-ready"},
                       {"sessionID", "s1"},
                       {"lifecycleVersion", 1},
                       {"viewer", {{"country", "NL"}}},
                       {"iceServers", nlohmann::json::array()}});
  ASSERT_TRUE(loop.RunUntil([&] { return sent(R"("type":"offer")"); }));
  EXPECT_TRUE(sent("active s1"));
  EXPECT_TRUE(sent(R"("sessionID":"s1")"));
  EXPECT_TRUE(m->Status().session.has_value());

  // Back within the grace: the session goes on.
  signaling.OnState(false, "");
  loop.Advance(std::chrono::seconds(5));
  signaling.OnState(true, "");
  loop.Advance(std::chrono::seconds(4));
  loop.RunPending();
  EXPECT_FALSE(sent("signaling-timeout"));
  EXPECT_TRUE(m->Status().session.has_value());

  // Lost for longer: the session ends and the service is told why.
  signaling.OnState(false, "");
  loop.Advance(std::chrono::milliseconds(7999));
  EXPECT_FALSE(sent("signaling-timeout"));
  loop.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(
      sent(R"(send {"type":"session.failed","sessionID":"s1","reason":"signaling-timeout"})"));
  EXPECT_FALSE(m->Status().session.has_value());
  m->Shutdown();
}

// Taking this computer off its account, or the service revoking it, ends a running
// session first and tells the service, before the connection closes: the browser loses
// control at once instead of after the connection's grace.
TEST_F(ModelTest, AccountChangesEndTheSessionBeforeTheConnectionCloses) {
  rig::XServer x;
  const std::string stopped = R"(send {"type":"session.hostStopped","sessionID":"s1"})";
  struct Case {
    const char* name;
    std::function<void(Model&)> change;
  };
  const Case cases[] = {
      {"remove", [](Model& m) { m.RemoveFromAccount(); }},
      {"report", [](Model& m) { m.Report("unwanted-access"); }},
      {"replace-key", [](Model& m) { m.ReplaceCredential(); }},
      // As the connection reports a 4003 close or a refused handshake: offline, then revoked.
      {"revoked",
       [this](Model&) {
         signaling.OnState(false, "");
         signaling.OnRevoked();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enroll("a@example.com");
    signaling.calls.clear();
    auto m = makeModel(x.display());
    // Nothing answers there: the account operations fail quickly in the background.
    m->EnrollmentClient().BaseURL = "http://127.0.0.1:9";
    hostSession(*m);

    c.change(*m);
    EXPECT_LT(callAt(stopped), static_cast<long>(signaling.calls.size()));
    EXPECT_LT(callAt("active "), callAt(stopped));
    EXPECT_LT(callAt(stopped), callAt("disconnect"));
    EXPECT_FALSE(m->Status().session.has_value());

    // No second end when the grace would have run out.
    loop.Advance(std::chrono::seconds(9));
    EXPECT_EQ(std::count_if(signaling.calls.begin(), signaling.calls.end(),
                            [](const std::string& call) {
                              return call.find("session.") != std::string::npos;
                            }),
              1);
    m->Shutdown();
  }
}

// Pausing tells the service the new state first, then ends the session as paused.
TEST_F(ModelTest, PausingSendsThePausedStateBeforeTheSessionEnds) {
  rig::XServer x;
  enroll("a@example.com");
  auto m = makeModel(x.display());
  hostSession(*m);
  m->SetPaused(true);
  EXPECT_EQ(signaling.calls,
            (std::vector<std::string>{"paused", "access-state", "active ",
                                      R"(send {"type":"session.paused","sessionID":"s1"})"}));
  EXPECT_FALSE(m->Status().session.has_value());
  EXPECT_TRUE(m->Status().paused);
  m->Shutdown();
}

// Going to sleep ends a session as the host being asleep, telling the service before the
// connection says the computer sleeps.
TEST_F(ModelTest, SleepEndsTheSessionBeforeTheConnectionSleeps) {
  rig::XServer x;
  enroll("a@example.com");
  auto m = makeModel(x.display());
  hostSession(*m);
  ASSERT_EQ(power.calls.back(), "begin session");
  (void)power.OnSleep();
  EXPECT_EQ(
      signaling.calls,
      (std::vector<std::string>{
          "active ", R"(send {"type":"session.failed","sessionID":"s1","reason":"host-asleep"})",
          "sleep"}));
  EXPECT_FALSE(m->Status().session.has_value());
  // The session lock goes with the session.
  EXPECT_EQ(power.calls.back(), "end session");
  m->Shutdown();
}
#endif

}  // namespace
}  // namespace tovrin::agent
