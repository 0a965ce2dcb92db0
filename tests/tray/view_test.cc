#include "tray/view.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovrin::tray {
namespace {

agent::Status reachable() {
  agent::Status s;
  s.app = "Tovrin";
  s.enrolled = true;
  s.online = true;
  s.desktop.screen = true;
  s.desktop.input = true;
  return s;
}

// The first row that holds wins: each case also meets every row below it.
TEST(TrayViewTest, TheStateTable) {
  struct Case {
    std::string name;
    std::function<void(agent::Status&)> change;
    std::string text;
    Icon icon;
  };
  const std::vector<Case> cases = {
      {"active session",
       [](agent::Status& s) {
         s.session = agent::SessionStatus{true, "x"};
         s.paused = true;
       },
       "In use from a browser", Icon::Session},
      {"connecting session",
       [](agent::Status& s) {
         s.session = agent::SessionStatus{false, ""};
       },
       "A browser is connecting\u2026", Icon::Session},
      {"waiting for allow",
       [](agent::Status& s) {
         s.pendingComputer = agent::PendingComputerStatus{"a@example.com", true, 3};
         s.pendingCode = agent::PendingCodeStatus{"ABCDEFGH", "ABCD-EFGH", "", ""};
         s.enrolled = false;
       },
       "Waiting for you to allow a@example.com", Icon::Alert},
      {"code pending",
       [](agent::Status& s) {
         s.pendingCode = agent::PendingCodeStatus{"ABCDEFGH", "ABCD-EFGH", "", ""};
         s.enrolled = false;
       },
       "Approve code ABCD-EFGH in your browser", Icon::Muted},
      {"not enrolled", [](agent::Status& s) { s.enrolled = false; }, "Not added to an account",
       Icon::Muted},
      {"paused", [](agent::Status& s) { s.paused = true; }, "Paused: browsers can't connect",
       Icon::Muted},
      {"reachable", [](agent::Status&) {}, "Reachable from your browser", Icon::Idle},
      {"offline", [](agent::Status& s) { s.online = false; }, "Offline: reconnecting\u2026",
       Icon::Muted},
      {"no XTEST", [](agent::Status& s) { s.desktop.input = false; }, "Can't show this desktop",
       Icon::Alert},
      {"no screen", [](agent::Status& s) { s.desktop.screen = false; }, "Can't show this desktop",
       Icon::Alert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Status s = reachable();
    c.change(s);
    View v = ViewFor(s);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.tooltip, "Tovrin: " + c.text);
  }
}

TEST(TrayViewTest, WhichItemsShow) {
  agent::Status s = reachable();
  View v = ViewFor(s);
  EXPECT_TRUE(v.pauseShown);
  EXPECT_EQ(v.pauseTitle, "Pause remote access");
  EXPECT_FALSE(v.disconnectShown);

  s.paused = true;
  s.session = agent::SessionStatus{};
  v = ViewFor(s);
  EXPECT_EQ(v.pauseTitle, "Resume remote access");
  EXPECT_TRUE(v.disconnectShown);

  s.enrolled = false;
  EXPECT_FALSE(ViewFor(s).pauseShown);
}

}  // namespace
}  // namespace tovrin::tray
