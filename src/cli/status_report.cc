#include "cli/status_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tovrin::cli {
namespace {

std::string summary(const agent::Status& s) {
  if (!s.enrolled) return "Not reachable until it's added to an account";
  if (s.session) return s.session->active ? s.session->summary : "A browser is connecting";
  if (s.paused) return "Paused: browsers can't connect";
  if (!s.desktop.problem.empty()) return s.desktop.problem;
  return s.online ? "Reachable from your browser" : "Offline: reconnecting";
}

std::string desktopText(const agent::DesktopStatus& d) {
  std::string text = d.session;
  if (!d.display.empty()) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    text += " on " + d.display;
  }
  if (!d.server.empty()) text += " (" + d.server + ")";
  return text;
}

void row(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{:<14} {}\n", label, value);
}

}  // namespace

std::string StatusReport(const agent::Status& s, std::string_view program) {
  std::string out;
  if (!s.notice.empty()) out += s.notice + "\n\n";
  row(out, "Computer", s.deviceName);
  row(out, "Account", s.enrolled ? s.accountEmail : fmt::format("Not added. Run: {} add", program));
  if (!s.server.empty()) row(out, "Server", s.server);
  row(out, "Status", summary(s));
  row(out, "Desktop", desktopText(s.desktop));
  row(out, "Keep reachable", s.keepReachable ? "On" : "Off");
  if (!s.keepReachableProblem.empty()) row(out, "", s.keepReachableProblem);
  row(out, "Open at login", s.openAtLogin ? "On" : "Off");
  row(out, "Version", s.version);
  if (!s.error.empty()) out += "\n" + s.error + "\n";
  return out;
}

}  // namespace tovrin::cli
