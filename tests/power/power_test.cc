#include "power/power.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "agent/log_capture.h"
#include "rig/dbus.h"
#include "rig/fake_loop.h"
#include "rig/scoped_env.h"

namespace tovrin::power {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogin = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kDelayWhy = "Tells browsers this computer is going to sleep";
constexpr const char* kKeepWhy = "Keeps this computer reachable from your browser";
constexpr const char* kSessionWhy = "A browser is using this computer";

using Lock = std::tuple<std::string, std::string, std::string, std::string>;  // what who why mode

// One system bus with logind's stand-in for the whole suite; each case starts with
// no calls recorded and no locks held.
class PowerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new rig::DBusBus(rig::DBusBus::Kind::System);
    logind_ = new rig::DBusMock(*bus_, "logind", "org.freedesktop.login1");
  }
  static void TearDownTestSuite() {
    delete logind_;
    delete bus_;
  }
  PowerTest() {
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());
    logind_->ClearCalls(kLogin);
  }
  ~PowerTest() override {
    power.reset();
    // What a case leaves held is gone before the next one looks.
    EXPECT_TRUE(rig::Eventually([] { return locks().empty(); }));
  }

  // The locks logind holds now.
  static std::vector<Lock> locks() {
    std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, std::uint32_t,
                              std::uint32_t>>
        held;
    logind_->Object(kLogin)
        ->callMethod("ListInhibitors")
        .onInterface(kManager)
        .storeResultsTo(held);
    std::vector<Lock> out;
    for (auto& h : held)
      out.emplace_back(std::get<0>(h), std::get<1>(h), std::get<2>(h), std::get<3>(h));
    return out;
  }
  static bool holds(const Lock& lock) {
    auto held = locks();
    return std::count(held.begin(), held.end(), lock) == 1;
  }
  // The (what, mode) of every Inhibit call since the case began.
  static std::vector<std::pair<std::string, std::string>> inhibitCalls() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& args : logind_->MethodCalls(kLogin, "Inhibit")) {
      out.emplace_back(args.at(0).get<std::string>(), args.at(3).get<std::string>());
    }
    return out;
  }
  // Emits PrepareForSleep (or another member) with any signature, as logind would.
  static void emit(const std::string& signature, const std::vector<sdbus::Variant>& args,
                   const std::string& member = "PrepareForSleep") {
    logind_->Object(kLogin)
        ->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string(kManager), member, signature, args);
  }

  void makePower() {
    power = std::make_unique<Power>(loop);
    power->OnChange = [this] { ++changes; };
    power->OnWake = [this] { ++wakes; };
  }
  // A started Power whose sleep notices are only counted.
  void startCountingSleeps() {
    makePower();
    power->OnSleep = [this]() -> std::shared_ptr<base::Signal> {
      ++sleeps;
      return nullptr;
    };
    power->Start();
  }

  static const Lock kDelay;
  static const Lock kKeep;
  static const Lock kSession;
  static rig::DBusBus* bus_;
  static rig::DBusMock* logind_;
  rig::ScopedEnv env;
  rig::FakeLoop loop;
  std::unique_ptr<Power> power;
  int changes = 0;
  int wakes = 0;
  int sleeps = 0;
};

const Lock PowerTest::kDelay{"sleep", "Tovrin", kDelayWhy, "delay"};
const Lock PowerTest::kKeep{"sleep:idle", "Tovrin", kKeepWhy, "block"};
const Lock PowerTest::kSession{"sleep:idle", "Tovrin", kSessionWhy, "block"};
rig::DBusBus* PowerTest::bus_ = nullptr;
rig::DBusMock* PowerTest::logind_ = nullptr;

TEST_F(PowerTest, KeepReachableHoldsTheBlockLockWhileEnrolledAndNotPaused) {
  makePower();
  power->Start();
  EXPECT_TRUE(holds(kDelay));

  power->Set(true, true);
  EXPECT_TRUE(power->Active());
  EXPECT_FALSE(power->Refused());
  EXPECT_TRUE(holds(kKeep));
  EXPECT_EQ(changes, 1);
  // Switching it on again changes nothing and tells nobody.
  power->Set(true, true);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(inhibitCalls(), (std::vector<std::pair<std::string, std::string>>{
                                {"sleep", "delay"}, {"sleep:idle", "block"}}));

  // Pausing releases it and tells once.
  power->Set(true, false);
  EXPECT_FALSE(power->Active());
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(rig::Eventually([] { return !holds(kKeep); }));
  EXPECT_TRUE(holds(kDelay));
  // Off while not reachable: only the setting changed.
  power->Set(false, false);
  EXPECT_EQ(changes, 3);
  power->Set(false, true);
  EXPECT_EQ(changes, 3);
  EXPECT_FALSE(power->Active());

  power->Set(true, true);
  ASSERT_TRUE(holds(kKeep));
  power->Stop();
  EXPECT_TRUE(rig::Eventually([] { return locks().empty(); }));
}

TEST_F(PowerTest, ASessionHoldsItsOwnLockUntilItEnds) {
  makePower();
  power->Start();
  power->BeginSession();
  power->BeginSession();
  EXPECT_TRUE(holds(kSession));
  EXPECT_EQ(inhibitCalls().size(), 2u);  // the delay lock and one session lock
  EXPECT_FALSE(power->Active());
  power->EndSession();
  EXPECT_TRUE(rig::Eventually([] { return !holds(kSession); }));
  EXPECT_TRUE(holds(kDelay));
  power->EndSession();
}

// Sleep goes ahead when the sleep work says it is done, at once without any, and after
// two seconds when it never says so.
TEST_F(PowerTest, TheDelayLockGoesWhenTheSleepWorkIsDoneOrAfterTwoSeconds) {
  enum class Work { DoneLater, None, Never };
  for (Work work : {Work::DoneLater, Work::None, Work::Never}) {
    SCOPED_TRACE(static_cast<int>(work));
    makePower();
    auto done = std::make_shared<base::Signal>();
    int sleeps = 0;
    power->OnSleep = [&]() -> std::shared_ptr<base::Signal> {
      ++sleeps;
      return work == Work::None ? nullptr : done;
    };
    power->Start();
    ASSERT_TRUE(holds(kDelay));
    emit("b", {sdbus::Variant(true)});
    ASSERT_TRUE(loop.RunUntil([&] { return sleeps == 1; }));
    if (work == Work::DoneLater) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(holds(kDelay)) << "released before the sleep work was done";
      done->Raise();
    }
    EXPECT_TRUE(rig::Eventually([] { return !holds(kDelay); }, 5s));
    EXPECT_FALSE(done->Raised() && work == Work::Never);

    // Waking takes a new delay lock, once however often it is said.
    emit("b", {sdbus::Variant(false)});
    emit("b", {sdbus::Variant(false)});
    ASSERT_TRUE(loop.RunUntil([&] { return wakes == 2; }));
    EXPECT_TRUE(holds(kDelay));
    const auto calls = inhibitCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         std::pair<std::string, std::string>{"sleep", "delay"}),
              2);
    power.reset();
    wakes = 0;
    EXPECT_TRUE(rig::Eventually([] { return locks().empty(); }));
    logind_->ClearCalls(kLogin);
  }
}

// Signals that do not have exactly one argument are not sleep notices; a single
// argument that is not a boolean reads as false.
TEST_F(PowerTest, OddSignalsAreIgnoredOrReadAsWaking) {
  struct Case {
    std::string name, signature;
    std::vector<sdbus::Variant> args;
    std::string member;
    int wakes;
  };
  const std::vector<Case> cases = {
      {"no argument", "", {}, "PrepareForSleep", 0},
      {"two arguments", "bb", {sdbus::Variant(true), sdbus::Variant(true)}, "PrepareForSleep", 0},
      {"string then boolean",
       "sb",
       {sdbus::Variant(std::string("x")), sdbus::Variant(true)},
       "PrepareForSleep",
       0},
      {"array then boolean",
       "asb",
       {sdbus::Variant(std::vector<std::string>{"a", "b"}), sdbus::Variant(true)},
       "PrepareForSleep",
       0},
      {"another member", "b", {sdbus::Variant(true)}, "PrepareForShutdown", 0},
      {"a string", "s", {sdbus::Variant(std::string("yes"))}, "PrepareForSleep", 1},
      {"a number", "u", {sdbus::Variant(std::uint32_t{1})}, "PrepareForSleep", 1},
  };
  startCountingSleeps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wakes = 0;
    emit(c.signature, c.args, c.member);
    // A plain waking after it: once that arrived, the odd one was seen before it.
    emit("b", {sdbus::Variant(false)});
    ASSERT_TRUE(loop.RunUntil([&] { return wakes >= 1 + c.wakes; }));
    loop.RunPending();
    EXPECT_EQ(wakes, 1 + c.wakes);
    EXPECT_EQ(sleeps, 0);
  }
  EXPECT_TRUE(holds(kDelay));
}

// Any program on the system bus may send a signal that looks like logind's; only logind's
// own may end a viewer's session.
TEST_F(PowerTest, ASleepSignalFromAnotherSenderIsIgnored) {
  startCountingSleeps();
  auto impostor = sdbus::createSystemBusConnection();
  auto object = sdbus::createObject(*impostor, kLogin);
  object->registerSignal(kManager, "PrepareForSleep", "b");
  object->finishRegistration();
  object->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(true);
  // The bus handles one sender's messages in order: once it answers the impostor, the
  // signal has gone out. logind's own waking follows it, so once that arrived, the
  // impostor's was seen before it.
  std::string busId;
  sdbus::createProxy(*impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus")
      ->callMethod("GetId")
      .onInterface("org.freedesktop.DBus")
      .storeResultsTo(busId);
  emit("b", {sdbus::Variant(false)});
  ASSERT_TRUE(loop.RunUntil([&] { return wakes >= 1; }));
  loop.RunPending();
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(holds(kDelay));
}

TEST_F(PowerTest, ARefusedLockIsLoggedAndShownAsRefused) {
  logind_->Object(kLogin)
      ->callMethod("AddMethod")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string(kManager), std::string("Inhibit"), std::string("ssss"),
                     std::string("h"),
                     std::string("raise dbus.exceptions.DBusException('Permission denied', "
                                 "name='org.freedesktop.DBus.Error.AccessDenied')"));
  agent::LogCapture log;
  makePower();
  power->Start();
  power->Set(true, true);
  EXPECT_FALSE(power->Active());
  EXPECT_TRUE(power->Refused());
  EXPECT_EQ(changes, 1);
  // Only while keep-reachable is on.
  power->Set(false, true);
  EXPECT_FALSE(power->Refused());
  power->BeginSession();
  const std::string text = log.Text();
  EXPECT_NE(text.find("logind inhibit sleep (delay): "), std::string::npos) << text;
  EXPECT_NE(text.find("logind inhibit sleep:idle (block): "), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  power.reset();
  // The stand-in serves its own Inhibit again for the cases after this one.
  delete logind_;
  logind_ = new rig::DBusMock(*bus_, "logind", "org.freedesktop.login1");
}

TEST_F(PowerTest, WithoutASystemBusOnlyTheLogLineAndARefusedKeepReachable) {
  rig::TempDir nowhere;
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "none"));
  agent::LogCapture log;
  makePower();
  power->Start();
  power->Set(true, true);
  EXPECT_TRUE(power->Refused());
  EXPECT_EQ(changes, 1);
  power->BeginSession();
  power->EndSession();
  power->Stop();
  const std::string text = log.Text();
  EXPECT_NE(text.find("logind unavailable, sleep notices off: "), std::string::npos) << text;
  EXPECT_EQ(text.find("logind inhibit"), std::string::npos) << text;
}

TEST_F(PowerTest, ABusThatGoesAwayCostsTheLocksNotTheAgent) {
  auto own = std::make_unique<rig::DBusBus>(rig::DBusBus::Kind::System);
  auto ownLogind = std::make_unique<rig::DBusMock>(*own, "logind", "org.freedesktop.login1");
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", own->Address());
  agent::LogCapture log;
  makePower();
  power->Start();
  ownLogind.reset();
  own.reset();
  power->Set(true, true);
  EXPECT_TRUE(power->Refused());
  power->BeginSession();
  EXPECT_TRUE(rig::Eventually([&] {
    return log.Text().find("logind sleep signal: ") != std::string::npos;
  })) << log.Text();
  power->Stop();
}

}  // namespace
}  // namespace tovrin::power
