// The status icon as a tray host sees it: on a private session bus, a watcher of the
// test's own receives the item's registration, and the test reads the item's
// properties and menu and clicks through the menu's Event method.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/log_capture.h"
#include "agent/model.h"
#include "agent/store.h"
#include "rig/dbus.h"
#include "rig/fake_loop.h"
#include "rig/process.h"
#include "rig/recording_signaling.h"
#include "rig/scoped_env.h"
#include "rig/xserver.h"
#include "tray/icons.h"
#include "tray/tray.h"

namespace tovrin::tray {
namespace {

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
using Layout =
    sdbus::Struct<std::int32_t, std::map<std::string, sdbus::Variant>, std::vector<sdbus::Variant>>;

using Watcher = rig::SniWatcher;

class TrayItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new rig::DBusBus(rig::DBusBus::Kind::Session); }
  static void TearDownTestSuite() { delete bus_; }

  TrayItemTest() {
    env_.Set("DBUS_SESSION_BUS_ADDRESS", bus_->Address());
    env_.Set("XDG_CONFIG_HOME", home_ / "config");
    env_.Set("XDG_RUNTIME_DIR", home_ / "run");
    // No desktop: a display that does not exist.
    env_.Set("DISPLAY", ":65000");
    env_.Unset("WAYLAND_DISPLAY");
    env_.Unset("XDG_SESSION_TYPE");
    e_ = env::ForDeployment("local", [](const char*) -> const char* { return nullptr; });
    agent::Store store(e_.ConfigDir());
    EXPECT_TRUE(store.Save({"Desk", "dev-1", "a@example.com", false, false}).ok());
    EXPECT_TRUE(store.SaveCredential("dev-1", "tok").ok());
    model_ = std::make_unique<agent::Model>(e_, loop_, "");
    model_->Start();
    tray_ = std::make_unique<Tray>(*model_, loop_);
    tray_->OnOpen = [this] { ++opens_; };
    tray_->OnQuit = [this] { ++quits_; };
    client_ = bus_->Connect();
  }
  ~TrayItemTest() override {
    tray_->Stop();
    model_->Shutdown();
  }

  // The item the watcher was told of, once it was.
  std::unique_ptr<sdbus::IProxy> item(Watcher& watcher, const char* path = "/StatusNotifierItem") {
    EXPECT_TRUE(until([&] { return !watcher.Items().empty(); }));
    if (watcher.Items().empty()) return nullptr;
    return sdbus::createProxy(*client_, watcher.Items().back(), path);
  }
  template <typename T>
  static T property(sdbus::IProxy& p, const char* iface, const std::string& name) {
    return p.getProperty(name).onInterface(iface).get<T>();
  }
  // The menu's rows below the root: (label or "-" for a separator, visible, enabled).
  static std::vector<std::tuple<std::string, bool, bool>> rows(sdbus::IProxy& menu) {
    std::uint32_t revision = 0;
    Layout root;
    menu.callMethod("GetLayout")
        .onInterface(kMenu)
        .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
        .storeResultsTo(revision, root);
    std::vector<std::tuple<std::string, bool, bool>> out;
    for (auto& child : std::get<2>(root)) {
      auto entry = child.get<Layout>();
      auto& p = std::get<1>(entry);
      std::string label = p.count("type") && p["type"].get<std::string>() == "separator"
                              ? "-"
                              : p["label"].get<std::string>();
      out.emplace_back(label, p["visible"].get<bool>(), p["enabled"].get<bool>());
    }
    return out;
  }
  static void click(sdbus::IProxy& menu, std::int32_t id, const std::string& event = "clicked") {
    menu.callMethod("Event").onInterface(kMenu).withArguments(
        id, event, sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }
  // Waits, running what reaches the loop, until `check` holds: things the bus side
  // does need not post anything.
  template <typename F>
  bool until(F check) {
    return rig::Eventually([&] {
      loop_.RunPending();
      try {
        return check();
      } catch (const sdbus::Error&) {
        return false;
      }
    });
  }
  static Pixmaps pixmapOf(const std::string& name) {
    for (auto& icon : DrawIcons()) {
      if (IconName(icon.icon) == name) return {{44, 44, ARGBPixmap(icon.image)}};
    }
    return {};
  }

  static rig::DBusBus* bus_;
  rig::ScopedEnv env_;
  rig::TempDir home_;
  env::Environment e_;
  rig::FakeLoop loop_;
  std::unique_ptr<agent::Model> model_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<sdbus::IConnection> client_;
  rig::RecordingSignaling signaling_;
  int opens_ = 0, quits_ = 0;
};

rig::DBusBus* TrayItemTest::bus_ = nullptr;

TEST_F(TrayItemTest, ShowsTheStateAndPausesFromTheMenu) {
  Watcher watcher(*bus_);
  tray_->Start();
  auto sni = item(watcher);
  ASSERT_TRUE(sni);
  auto menu = sdbus::createProxy(*client_, watcher.Items().back(), "/MenuBar");

  // Enrolled, but no desktop here.
  EXPECT_EQ(property<std::string>(*sni, kItem, "Title"), "Tovrin");
  EXPECT_EQ(property<std::string>(*sni, kItem, "Status"), "Active");
  EXPECT_EQ(property<sdbus::ObjectPath>(*sni, kItem, "Menu"), "/MenuBar");
  ASSERT_TRUE(until([&] {
    auto tip = property<sdbus::Struct<std::string, Pixmaps, std::string, std::string>>(*sni, kItem,
                                                                                       "ToolTip");
    return std::get<2>(tip) == "Tovrin Local: Can't show this desktop";
  }));
  EXPECT_EQ(property<Pixmaps>(*sni, kItem, "IconPixmap"), pixmapOf("alert"));
  using Row = std::tuple<std::string, bool, bool>;
  EXPECT_EQ(rows(*menu), (std::vector<Row>{{"Can't show this desktop", true, false},
                                           {"Open Tovrin", true, true},
                                           {"-", true, true},
                                           {"Pause remote access", true, true},
                                           {"Disconnect browser", false, true},
                                           {"-", true, true},
                                           {"Quit Tovrin", true, true}}));

  // The pause item pauses, through the loop, and the icon follows.
  std::atomic<int> newIcons = 0;
  // A proxy with a connection of its own, whose thread delivers the signals.
  auto signals = sdbus::createProxy(bus_->Connect(), watcher.Items().back(), "/StatusNotifierItem");
  signals->uponSignal("NewIcon").onInterface(kItem).call([&] { ++newIcons; });
  signals->finishRegistration();
  click(*menu, 4);
  ASSERT_TRUE(loop_.RunUntil([&] { return model_->Status().paused; }));
  ASSERT_TRUE(
      until([&] { return property<Pixmaps>(*sni, kItem, "IconPixmap") == pixmapOf("muted"); }));
  EXPECT_TRUE(until([&] { return newIcons > 0; }));
  EXPECT_EQ(std::get<0>(rows(*menu)[0]), "Paused: browsers can't connect");
  EXPECT_EQ(std::get<0>(rows(*menu)[3]), "Resume remote access");
  click(*menu, 4);
  ASSERT_TRUE(loop_.RunUntil([&] { return !model_->Status().paused; }));

  click(*menu, 2);
  click(*menu, 7);
  ASSERT_TRUE(loop_.RunUntil([&] { return opens_ == 1 && quits_ == 1; }));
}

TEST_F(TrayItemTest, OddMenuEventsChangeNothing) {
  Watcher watcher(*bus_);
  tray_->Start();
  auto sni = item(watcher);
  ASSERT_TRUE(sni);
  auto menu = sdbus::createProxy(*client_, watcher.Items().back(), "/MenuBar");
  click(*menu, 99);
  click(*menu, -1);
  click(*menu, 1);  // the state line
  click(*menu, 3);  // a separator
  click(*menu, 7, "hovered");
  click(*menu, 5);  // hidden without a session
  // Arguments of the wrong types are refused by the bus library itself.
  EXPECT_THROW(menu->callMethod("Event").onInterface(kMenu).withArguments(std::string("7")),
               sdbus::Error);
  EXPECT_THROW(menu->callMethod("GetLayout")
                   .onInterface(kMenu)
                   .withArguments(std::int32_t{42}, std::int32_t{-1}, std::vector<std::string>{}),
               sdbus::Error);
  // A click after them all: once it arrived, they had been handled.
  click(*menu, 2);
  ASSERT_TRUE(loop_.RunUntil([&] { return opens_ == 1; }));
  loop_.RunPending();
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(model_->Status().paused);
  EXPECT_EQ(rows(*menu).size(), 7u);
}

TEST_F(TrayItemTest, RegistersAgainWithAWatcherThatAppearsLater) {
  tray_->Start();
  loop_.RunPending();
  Watcher watcher(*bus_);
  auto sni = item(watcher);
  ASSERT_TRUE(sni);
  EXPECT_EQ(property<std::string>(*sni, kItem, "Title"), "Tovrin");
}

#ifdef TOVRIN_WEBRTC_SESSIONS
// A browser's session shows in the icon and the menu, and the menu ends it.
TEST_F(TrayItemTest, ABrowserSessionShowsAndDisconnectEndsIt) {
  rig::XServer x;
  env_.Set("DISPLAY", x.display());
  model_->SetSignaling(&signaling_);
  rig::SniWatcher watcher(*bus_);
  tray_->Start();
  auto sni = item(watcher);
  ASSERT_TRUE(sni);
  auto menu = sdbus::createProxy(*client_, watcher.Items().back(), "/MenuBar");

  signaling_.OnState(true, "");
  signaling_.OnMessage({{"type", "viewer-ready"},
                        {"sessionID", "s1"},
                        {"lifecycleVersion", 1},
                        {"iceServers", nlohmann::json::array()}});
  ASSERT_TRUE(
      until([&] { return property<Pixmaps>(*sni, kItem, "IconPixmap") == pixmapOf("session"); }));
  EXPECT_EQ(std::get<0>(rows(*menu)[0]), "A browser is connecting\u2026");
  EXPECT_TRUE(std::get<1>(rows(*menu)[4]));  // "Disconnect browser" shows

  click(*menu, 5);
  ASSERT_TRUE(until([&] { return !model_->Status().session.has_value(); }));
  ASSERT_TRUE(
      until([&] { return property<Pixmaps>(*sni, kItem, "IconPixmap") == pixmapOf("idle"); }));
  EXPECT_EQ(std::get<0>(rows(*menu)[0]), "Reachable from your browser");
  EXPECT_FALSE(std::get<1>(rows(*menu)[4]));
}
#endif

TEST_F(TrayItemTest, WithoutASessionBusOnlyTheLogLine) {
  rig::TempDir nowhere;
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "none"));
  agent::LogCapture log;
  tray_->Start();
  loop_.RunPending();
  const std::string text = log.Text();
  EXPECT_NE(text.find("no session bus ("), std::string::npos) << text;
  EXPECT_NE(text.find("); status icon off"), std::string::npos) << text;
  model_->SetPaused(true);  // a status change with no icon to show it
}

}  // namespace
}  // namespace tovrin::tray
