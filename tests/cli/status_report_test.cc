#include "cli/status_report.h"

#include <gtest/gtest.h>

namespace tovrin::cli {
namespace {

agent::Status enrolledOnline() {
  agent::Status s;
  s.enrolled = true;
  s.online = true;
  s.deviceName = "Kitchen PC";
  s.accountEmail = "a@example.com";
  s.server = "https://tovrin.example.org";
  s.version = "0.1.0-286";
  s.desktop = {":0", "x11", "The X.Org Foundation 12101007", true, true, false, ""};
  return s;
}

TEST(StatusReportTest, LaysOutEveryRow) {
  EXPECT_EQ(StatusReport(enrolledOnline(), "tovrin"),
            "Computer       Kitchen PC\n"
            "Account        a@example.com\n"
            "Server         https://tovrin.example.org\n"
            "Status         Reachable from your browser\n"
            "Desktop        X11 on :0 (The X.Org Foundation 12101007)\n"
            "Keep reachable Off\n"
            "Open at login  Off\n"
            "Version        0.1.0-286\n");

  agent::Status s;
  s.deviceName = "Laptop";
  s.version = "0.1.0-286";
  s.notice = "Updated to Tovrin 0.1.0-286.";
  s.keepReachable = true;
  s.keepReachableProblem = "Not allowed.";
  s.openAtLogin = true;
  s.error = "Something went wrong.";
  EXPECT_EQ(StatusReport(s, "tovrin-local"),
            "Updated to Tovrin 0.1.0-286.\n"
            "\n"
            "Computer       Laptop\n"
            "Account        Not added. Run: tovrin-local add\n"
            "Status         Not reachable until it's added to an account\n"
            "Desktop        none\n"
            "Keep reachable On\n"
            "               Not allowed.\n"
            "Open at login  On\n"
            "Version        0.1.0-286\n"
            "\n"
            "Something went wrong.\n");
}

TEST(StatusReportTest, SummaryPicksTheFirstThatApplies) {
  struct Case {
    std::function<void(agent::Status&)> change;
    std::string want;
  } cases[] = {
      {[](agent::Status&) {}, "Reachable from your browser"},
      {[](agent::Status& s) { s.online = false; }, "Offline: reconnecting"},
      {[](agent::Status& s) { s.desktop.problem = "No desktop."; }, "No desktop."},
      {[](agent::Status& s) {
         s.paused = true;
         s.desktop.problem = "No desktop.";
       },
       "Paused: browsers can't connect"},
      {[](agent::Status& s) {
         s.paused = true;
         s.session = agent::SessionStatus{false, "x"};
       },
       "A browser is connecting"},
      {[](agent::Status& s) {
         s.session = agent::SessionStatus{true, "b is viewing."};
       },
       "b is viewing."},
  };
  for (const auto& c : cases) {
    agent::Status s = enrolledOnline();
    c.change(s);
    std::string report = StatusReport(s, "tovrin");
    EXPECT_NE(report.find("Status         " + c.want + "\n"), std::string::npos) << report;
  }
  agent::Status noDisplay = enrolledOnline();
  noDisplay.desktop.display = "";
  noDisplay.desktop.server = "";
  EXPECT_NE(StatusReport(noDisplay, "tovrin").find("Desktop        x11\n"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::cli
