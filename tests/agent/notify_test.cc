#include "agent/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "agent/log_capture.h"
#include "rig/dbus.h"
#include "rig/scoped_env.h"

namespace tovrin::agent {
namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";

const env::Environment kEnv{"staging", "", "", "Tovrin Staging", "tovrin-staging"};

TEST(NotifyTest, SendsTheNotificationToTheSessionBusServer) {
  rig::DBusBus bus;
  rig::DBusMock server(bus, "notification_daemon", "org.freedesktop.Notifications");
  rig::ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  LogCapture log;

  Notify("Session started", "Someone is viewing this computer.", kEnv);

  auto calls = server.MethodCalls(kPath, "Notify");
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0];
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0].get<std::string>(), "Tovrin Staging");
  ASSERT_TRUE(args[1].containsValueOfType<std::uint32_t>());
  EXPECT_EQ(args[1].get<std::uint32_t>(), 0u);
  EXPECT_EQ(args[2].get<std::string>(), "tovrin-staging");
  EXPECT_EQ(args[3].get<std::string>(), "Session started");
  EXPECT_EQ(args[4].get<std::string>(), "Someone is viewing this computer.");
  ASSERT_TRUE(args[5].containsValueOfType<std::vector<std::string>>());
  EXPECT_TRUE(args[5].get<std::vector<std::string>>().empty());
  ASSERT_TRUE((args[6].containsValueOfType<std::map<std::string, sdbus::Variant>>()));
  auto hints = args[6].get<std::map<std::string, sdbus::Variant>>();
  ASSERT_EQ(hints.size(), 2u);
  ASSERT_TRUE(hints["urgency"].containsValueOfType<std::uint8_t>());
  EXPECT_EQ(hints["urgency"].get<std::uint8_t>(), 1);
  EXPECT_EQ(hints["desktop-entry"].get<std::string>(), kEnv.AppID());
  ASSERT_TRUE(args[7].containsValueOfType<std::int32_t>());
  EXPECT_EQ(args[7].get<std::int32_t>(), -1);
  EXPECT_EQ(log.Text(), "");
}

TEST(NotifyTest, WithoutASessionBusDoesNothingAndLogsNothing) {
  rig::TempDir runtime;
  rig::ScopedEnv env;
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  env.Set("XDG_RUNTIME_DIR", runtime.path());  // no "bus" socket in it
  LogCapture log;
  Notify("Session started", "Body.", kEnv);
  EXPECT_EQ(log.Text(), "");
}

TEST(NotifyTest, AFailedCallIsLogged) {
  rig::DBusBus bus;  // nobody serves notifications on it
  rig::ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  LogCapture log;
  Notify("Session started", "Body.", kEnv);
  std::string text = log.Text();
  EXPECT_NE(text.find(" notification: [org.freedesktop.DBus.Error.ServiceUnknown]"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

int memoryMappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Each notification has a thread; one that has shown its notification must not keep its
// stack (a mapping and its guard) for as long as the agent runs.
TEST(NotifyTest, ANotifierKeepsNoThreadOfANotificationItHasShown) {
  rig::TempDir runtime;
  rig::ScopedEnv env;
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  env.Set("XDG_RUNTIME_DIR", runtime.path());  // no bus: each notification ends at once
  Notifier notifier(kEnv);
  auto showAndSettle = [&] {
    notifier.Show("Session ended", "No browser is controlling this computer now.");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  showAndSettle();
  const int before = memoryMappings();
  for (int i = 0; i < 60; ++i) showAndSettle();
  EXPECT_LT(memoryMappings() - before, 40);
}

}  // namespace
}  // namespace tovrin::agent
