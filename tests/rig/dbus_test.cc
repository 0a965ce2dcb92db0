// The D-Bus rig itself: a system bus with a dbusmock template that records calls.
#include "rig/dbus.h"

#include <gtest/gtest.h>

namespace tovrin::rig {
namespace {

TEST(DBusRigTest, SystemBusServesATemplateAndRecordsItsCalls) {
  DBusBus bus(DBusBus::Kind::System);
  EXPECT_EQ(bus.EnvChange(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address());
  DBusMock logind(bus, "logind", "org.freedesktop.login1");

  std::vector<
      sdbus::Struct<std::string, std::uint32_t, std::string, std::string, sdbus::ObjectPath>>
      sessions;
  logind.Object("/org/freedesktop/login1")
      ->callMethod("ListSessions")
      .onInterface("org.freedesktop.login1.Manager")
      .storeResultsTo(sessions);

  EXPECT_EQ(logind.MethodCalls("/org/freedesktop/login1", "ListSessions").size(), 1u);
  logind.ClearCalls("/org/freedesktop/login1");
  EXPECT_TRUE(logind.MethodCalls("/org/freedesktop/login1", "ListSessions").empty());
}

TEST(DBusRigTest, EachBusIsPrivate) {
  DBusBus a, b;
  EXPECT_NE(a.Address(), b.Address());
  DBusMock server(a, "notification_daemon", "org.freedesktop.Notifications");
  bool owned = true;
  auto conn = b.Connect();
  auto daemon = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  daemon->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(std::string("org.freedesktop.Notifications"))
      .storeResultsTo(owned);
  EXPECT_FALSE(owned);
}

}  // namespace
}  // namespace tovrin::rig
