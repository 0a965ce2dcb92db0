// The status snapshot and the texts derived for it.
#include "agent/autostart.h"
#include "agent/model.h"
#include "env/env.h"

namespace tovrin::agent {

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
  enrollment_.ShowIn(s);
  sessions_.ShowIn(s);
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
