// The model with its real signaling connection on a real loop, against the local
// service as a real process: online after the service confirms the host, taken over by
// a second agent process with the same key, removed while connected, refused at the
// handshake, and back after the service restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "agent/model.h"
#include "agent/service_signaling.h"
#include "api/api.h"
#include "api/signaling.h"
#include "base/loop.h"
#include "power/power.h"
#include "rig/dbus.h"
#include "rig/local_service.h"
#include "rig/process.h"
#include "rig/scoped_env.h"

namespace tovrin::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRemovedNotice =
    "This computer was removed from your account. Add it again to use it remotely.";

// An agent in this process: the model and its connection on a loop of their own.
class InProcessAgent {
 public:
  // With a power component, it is made on the loop's thread and lives as long as the agent.
  explicit InProcessAgent(const env::Environment& e, bool withPower = false)
      : signaling_(e, loop_), model_(e, loop_, "") {
    model_.SetSignaling(&signaling_);
    if (withPower) {
      power_ = std::make_unique<power::Power>(loop_);
      model_.SetPower(power_.get());
    }
    loop_.Post([this] { model_.Start(); });
    runner_ = std::thread([this] { loop_.Run(); });
  }
  ~InProcessAgent() {
    loop_.Call([this] { model_.Shutdown(); });
    loop_.Stop();
    runner_.join();
  }

  Status status() {
    Status s;
    loop_.Call([&] { s = model_.Status(); });
    return s;
  }
  void reconnect() {
    loop_.Call([this] { model_.Reconnect(); });
  }
  // Runs f with the model on its loop.
  void with(const std::function<void(Model&)>& f) {
    loop_.Call([&] { f(model_); });
  }
  bool eventually(std::function<bool(const Status&)> check, std::chrono::seconds limit = 20s) {
    return rig::Eventually([&] { return check(status()); }, limit);
  }

 private:
  base::Loop loop_;
  ServiceSignaling signaling_;
  std::unique_ptr<power::Power> power_;
  Model model_;
  std::thread runner_;
};

class SignalingServiceTest : public ::testing::Test {
 protected:
  SignalingServiceTest() {
    env_.Set("HOME", home.path());
    env_.Set("XDG_CONFIG_HOME", home / "config");
    env_.Set("XDG_RUNTIME_DIR", home / "run");
    env_.Set("XDG_STATE_HOME", home / "state");
    env_.Set("TOVRIN_LOCAL_SERVER_URL", service.ServerURL());
    env_.Set("TOVRIN_LOCAL_APP_URL", service.AppURL());
    env_.Unset("TOVRIN_RESTARTED_FOR_UPDATE");
    e = env::ForDeployment("local", [](const char* name) { return std::getenv(name); });
  }

  // Adds this computer through the service as the add flow does, and stores the key.
  api::EnrolledComputer enroll() {
    api::Client client = this->client();
    auto code = client.Start({}, "Desk");
    EXPECT_TRUE(code);
    auto polled = std::async(std::launch::async, [&] { return client.Poll({}, *code); });
    EXPECT_EQ(service.Decide(code->UserCode, "owner@example.org", "approve"), 200);
    auto computer = polled.get();
    EXPECT_TRUE(computer);
    Store store(e.ConfigDir());
    EXPECT_TRUE(
        store.Save({"Desk", computer->DeviceID, computer->AccountEmail, false, false}).ok());
    EXPECT_TRUE(store.SaveCredential(computer->DeviceID, computer->DeviceToken).ok());
    return *computer;
  }

  api::Client client() {
    api::Client c;
    c.BaseURL = service.ServerURL();
    c.Platform = {{"platform", "linux"}};
    c.Sleep = [](std::stop_token stop, std::chrono::milliseconds) {
      std::this_thread::sleep_for(20ms);
      return !stop.stop_requested();
    };
    return c;
  }

  // Environment of an agent process that shares the key but not the control socket.
  rig::EnvChanges processEnv(const std::string& runtime) {
    return {"HOME=" + home.path(),
            "XDG_CONFIG_HOME=" + (home / "config"),
            "XDG_RUNTIME_DIR=" + runtime,
            "XDG_STATE_HOME=" + (home / "state2"),
            "TOVRIN_LOCAL_SERVER_URL=" + service.ServerURL(),
            "TOVRIN_LOCAL_APP_URL=" + service.AppURL()};
  }

  rig::TempDir home;
  rig::ScopedEnv env_;
  rig::LocalService service{{"--poll-interval", "0"}};
  env::Environment e;
};

auto online = [](const Status& s) { return s.online; };

TEST_F(SignalingServiceTest, ASecondCopyTakesOverUntilReconnect) {
  enroll();
  InProcessAgent agent(e);
  ASSERT_TRUE(agent.eventually(online)) << service.Log();

  rig::TempDir otherRuntime;
  const std::string program = rig::ProgramDir() + "/tovrin-local";
  rig::Child other({program, "run"}, processEnv(otherRuntime.path()));
  auto otherStatus = [&] {
    return rig::RunProcess({program, "status"}, processEnv(otherRuntime.path())).out;
  };

  ASSERT_TRUE(agent.eventually([](const Status& s) {
    return !s.online && s.error == api::kReplacedText;
  })) << service.Log();
  // This copy stays offline: it does not take the computer back by itself, and the other
  // copy keeps it (its status shows no error).
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(agent.status().online);
  EXPECT_EQ(otherStatus().find(std::string(api::kReplacedText)), std::string::npos);

  agent.reconnect();
  ASSERT_TRUE(agent.eventually(online));
  ASSERT_TRUE(rig::Eventually(
      [&] { return otherStatus().find(std::string(api::kReplacedText)) != std::string::npos; },
      20s))
      << otherStatus();
  other.Signal(SIGTERM);
  other.Wait(5s);
}

TEST_F(SignalingServiceTest, RemovedWhileConnectedOrAtTheHandshake) {
  // Removed while connected: the service closes the connection as revoked.
  auto computer = enroll();
  {
    InProcessAgent agent(e);
    ASSERT_TRUE(agent.eventually(online)) << service.Log();
    ASSERT_TRUE(client().Remove({}, computer.DeviceID, computer.DeviceToken));
    ASSERT_TRUE(agent.eventually([](const Status& s) { return !s.enrolled; }));
    Status s = agent.status();
    EXPECT_FALSE(s.online);
    EXPECT_EQ(s.notice, kRemovedNotice);
  }
  EXPECT_FALSE(Store(e.ConfigDir()).Credential(computer.DeviceID).has_value());

  // Removed while the agent was not running: the handshake is refused.
  computer = enroll();
  ASSERT_TRUE(client().Remove({}, computer.DeviceID, computer.DeviceToken));
  InProcessAgent agent(e);
  ASSERT_TRUE(agent.eventually([](const Status& s) { return !s.enrolled; }));
  EXPECT_EQ(agent.status().notice, kRemovedNotice);
}

// A watcher of a new key's replacement sees the work end only with its outcome: the
// notice is there in the first status that is no longer working.
TEST_F(SignalingServiceTest, AReplacedKeyShowsItsNoticeWhenTheWorkEnds) {
  auto computer = enroll();
  InProcessAgent agent(e);
  ASSERT_TRUE(agent.eventually(online)) << service.Log();
  std::mutex mu;
  std::vector<Status> seen;
  std::function<void()> unsubscribe;
  agent.with([&](Model& m) {
    unsubscribe = m.Subscribe([&](const Status& s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
    });
    m.ReplaceCredential();
  });
  ASSERT_TRUE(agent.eventually([](const Status& s) { return !s.working; }));
  ASSERT_TRUE(agent.eventually(online)) << service.Log();
  agent.with([&](Model&) { unsubscribe(); });

  std::lock_guard lock(mu);
  auto started = std::find_if(seen.begin(), seen.end(), [](const Status& s) { return s.working; });
  ASSERT_NE(started, seen.end());
  auto done = std::find_if(started, seen.end(), [](const Status& s) { return !s.working; });
  ASSERT_NE(done, seen.end());
  EXPECT_EQ(done->notice, "Replaced this computer's sign-in key. The old one no longer works.");
  EXPECT_EQ(done->error, "");
  EXPECT_TRUE(done->enrolled);
  // The old key is gone at the service, the new one is stored.
  auto stored = Store(e.ConfigDir()).Credential(computer.DeviceID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(*stored, computer.DeviceToken);
}

// Sleep closes the connection normally and nothing redials; waking dials again at once,
// without waiting for the silence rule.
TEST_F(SignalingServiceTest, SleepsAndWakes) {
  enroll();
  InProcessAgent agent(e);
  ASSERT_TRUE(agent.eventually(online)) << service.Log();
  SignalingPort::Flushed flushed;
  agent.with([&](Model& m) { flushed = m.PrepareForSleep(); });
  ASSERT_TRUE(flushed->WaitFor(5s));
  EXPECT_FALSE(agent.status().online);
  ASSERT_TRUE(rig::Eventually([&] {
    return service.Log().find("closed 1000") != std::string::npos;
  })) << service.Log();
  agent.with([](Model& m) { m.AfterWake(); });
  ASSERT_TRUE(agent.eventually(online)) << service.Log();
  EXPECT_EQ(agent.status().error, "");
}

// The same through logind: the service hears that the computer sleeps and the
// connection closes before logind's delay lock goes; waking dials again at once.
// Keep-reachable holds its lock while enrolled; without a system bus it shows as refused.
TEST_F(SignalingServiceTest, SleepAndKeepReachableThroughLogind) {
  using Lock = sdbus::Struct<std::string, std::string, std::string, std::string, std::uint32_t,
                             std::uint32_t>;
  constexpr const char* kLogin = "/org/freedesktop/login1";
  constexpr const char* kManager = "org.freedesktop.login1.Manager";
  rig::DBusBus bus(rig::DBusBus::Kind::System);
  rig::DBusMock logind(bus, "logind", "org.freedesktop.login1");
  env_.Set("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  auto held = [&](const std::string& mode) {
    std::vector<Lock> locks;
    logind.Object(kLogin)->callMethod("ListInhibitors").onInterface(kManager).storeResultsTo(locks);
    return std::count_if(locks.begin(), locks.end(),
                         [&](const Lock& l) { return std::get<3>(l) == mode; });
  };
  auto prepareForSleep = [&](bool sleeping) {
    logind.Object(kLogin)
        ->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string(kManager), std::string("PrepareForSleep"), std::string("b"),
                       std::vector<sdbus::Variant>{sdbus::Variant(sleeping)});
  };

  auto computer = enroll();
  {
    InProcessAgent agent(e, true);
    ASSERT_TRUE(agent.eventually(online)) << service.Log();
    ASSERT_EQ(held("delay"), 1);

    agent.with([](Model& m) { m.SetKeepReachable(true); });
    EXPECT_EQ(held("block"), 1);
    EXPECT_TRUE(agent.status().keptAwake);
    agent.with([](Model& m) { m.SetKeepReachable(false); });
    EXPECT_TRUE(rig::Eventually([&] { return held("block") == 0; }));
    EXPECT_FALSE(agent.status().keptAwake);

    prepareForSleep(true);
    ASSERT_TRUE(rig::Eventually([&] { return held("delay") == 0; }, 5s));
    // By the time sleep may go ahead, the service knows; the close it answered may be
    // logged a moment later.
    const std::string log = service.Log();
    const auto sleeping = log.find("host " + computer.DeviceID + " sleeping");
    ASSERT_NE(sleeping, std::string::npos) << log;
    EXPECT_TRUE(rig::Eventually([&] {
      return service.Log().find("host " + computer.DeviceID + " closed 1000", sleeping) !=
             std::string::npos;
    })) << service.Log();
    EXPECT_FALSE(agent.status().online);

    prepareForSleep(false);
    ASSERT_TRUE(agent.eventually(online, 5s)) << service.Log();
    EXPECT_TRUE(rig::Eventually([&] { return held("delay") == 1; }));
  }
  EXPECT_TRUE(rig::Eventually([&] { return held("delay") == 0; }));

  // No system bus: keep-reachable on shows the problem.
  rig::TempDir nowhere;
  env_.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "none"));
  InProcessAgent agent(e, true);
  agent.with([](Model& m) { m.SetKeepReachable(true); });
  Status s = agent.status();
  EXPECT_FALSE(s.keptAwake);
  EXPECT_EQ(s.keepReachableProblem,
            "This desktop session isn't allowed to keep the computer awake. Turn off automatic "
            "suspend in the system's power settings instead.");
}

// Stopped, or killed as by a crash: either way the agent is back online once the service is.
TEST_F(SignalingServiceTest, ComesBackAfterTheServiceRestarts) {
  enroll();
  InProcessAgent agent(e);
  ASSERT_TRUE(agent.eventually(online)) << service.Log();
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "stopped");
    if (crash) {
      service.Kill();
    } else {
      service.Stop();
    }
    ASSERT_TRUE(
        agent.eventually([](const Status& s) { return !s.online && s.error == api::kLostText; }));
    service.Restart();
    ASSERT_TRUE(agent.eventually(online)) << service.Log();
    EXPECT_EQ(agent.status().error, "");
  }
}

}  // namespace
}  // namespace tovrin::agent
