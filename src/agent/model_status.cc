// The status snapshot and the texts derived for it.
#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "agent/autostart.h"
#include "agent/host_facts.h"
#include "agent/model.h"
#include "env/env.h"

namespace tovrin::agent {

std::string RFC3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset / 60 % 60);
}

std::string Model::SessionSummary() const {
  const std::string& email = settings_.AccountEmail;
  std::string s = !email.empty() ? email + " is" : "A browser signed in to your account is";
  s += " viewing and controlling this computer";
  if (!email.empty()) s += " from a browser";
  s += ".";
  if (std::string country = countryName(viewerCountry_); !country.empty()) {
    s += " Location: " + country + ".";
  }
  return s;
}

std::string Model::shownError() const {
  if (!errorMessage_.empty()) return errorMessage_;
  if (unsaved_) {
    return "Couldn't save a change to " + store_.Dir + ", so it will be undone when " +
           env_.AppName +
           " restarts. Make sure that folder is writable, then change the setting again.";
  }
  return {};
}

std::string Model::desktopProblem() const {
  if (caps_.Session == "wayland") {
    return "This desktop uses Wayland, which Tovrin can't show yet. Sign out and choose an Xorg "
           "(X11) session, such as \u201cUbuntu on Xorg\u201d.";
  }
  if (!caps_.Screen) {
    return "Tovrin can't find a desktop on this computer. Open Tovrin from a signed-in Xorg (X11) "
           "desktop session.";
  }
  if (!caps_.Input) {
    return "This desktop doesn't allow keyboard and mouse control (its X server has no XTEST "
           "extension).";
  }
  return {};
}

agent::Status Model::Status() const {
  agent::Status s;
  s.app = env_.AppName;
  s.environment = env_.Name;
  s.version = env::Version();
  s.appURL = env_.AppURL;
  s.enrolled = Enrolled();
  s.deviceName = settings_.DeviceName;
  if (s.enrolled) s.accountEmail = settings_.AccountEmail;
  s.online = online_;
  s.paused = settings_.Paused;
  s.keepReachable = settings_.KeepReachable;
  s.keptAwake = power_ != nullptr && power_->Active();
  if (settings_.KeepReachable && power_ != nullptr && power_->Refused()) {
    s.keepReachableProblem =
        "This desktop session isn't allowed to keep the computer awake. Turn off automatic "
        "suspend in the system's power settings instead.";
  }
  s.openAtLogin = OpenAtLogin(env_);
  s.working = working_;
  if (!activeSessionID_.empty()) s.session = SessionStatus{sessionActive_, SessionSummary()};
  if (pendingCode_) {
    s.pendingCode = PendingCodeStatus{pendingCode_->UserCode, pendingCode_->DisplayCode(),
                                      ApprovalURL(), RFC3339(pendingExpires_)};
  }
  if (pendingComputer_) {
    double left = std::chrono::duration<double>(allowCountdown()).count();
    s.pendingComputer =
        PendingComputerStatus{pendingComputer_->AccountEmail, pendingComputer_->NewAccount,
                              static_cast<int>(std::ceil(left))};
  }
  s.error = shownError();
  s.notice = notice_;
  s.desktop.display = display_;
  s.desktop.session = caps_.Session;
  s.desktop.server = caps_.Server;
  s.desktop.screen = caps_.Screen;
  s.desktop.input = caps_.Input;
  s.desktop.resizable = caps_.Resizable;
  s.desktop.problem = desktopProblem();
  return s;
}

}  // namespace tovrin::agent
