// The status snapshot and the texts derived for it.
#include "agent/autostart.h"
#include "agent/model.h"
#include "env/env.h"

namespace tovrin::agent {

agent::Status Model::Status() const {
  agent::Status s;
  s.app = env_.AppName;
  s.environment = env_.Name;
  s.version = env::Version();
  s.appURL = env_.AppURL;
  s.server = env_.ServerURL;
  s.enrolled = Enrolled();
  s.deviceName = settings_.DeviceName;
  if (s.enrolled) s.accountEmail = settings_.AccountEmail;
  s.online = online_;
  s.paused = settings_.Paused;
  s.keepReachable = settings_.KeepReachable;
  s.keptAwake = power_ != nullptr && power_->Active();
  s.openAtLogin = OpenAtLogin(env_);
  enrollment_.ShowIn(s);
  sessions_.ShowIn(s);
  s.desktop.display = display_;
  s.desktop.session = desktop::SessionKindName(caps_.Session);
  s.desktop.server = caps_.Server;
  s.desktop.screen = caps_.Screen;
  s.desktop.input = caps_.Input;
  s.desktop.resizable = caps_.Resizable;
  messages_.ShowIn(s, caps_, settings_.KeepReachable && power_ != nullptr && power_->Refused());
  return s;
}

}  // namespace tovrin::agent
