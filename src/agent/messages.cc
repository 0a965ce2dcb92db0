#include "agent/messages.h"

namespace tovrin::agent {
namespace {

std::string desktopProblem(const desktop::Capabilities& caps) {
  if (caps.Session == desktop::SessionKind::wayland) {
    return "This desktop uses Wayland, which Tovrin can't show yet. Sign out and choose an Xorg "
           "(X11) session, such as \u201cUbuntu on Xorg\u201d.";
  }
  if (!caps.Screen) {
    return "Tovrin can't find a desktop on this computer. Open Tovrin from a signed-in Xorg (X11) "
           "desktop session.";
  }
  if (!caps.Input) {
    return "This desktop doesn't allow keyboard and mouse control (its X server has no XTEST "
           "extension).";
  }
  return {};
}

}  // namespace

void Messages::Dismiss() {
  problem_.clear();
  notice_.clear();
}

void Messages::ShowDesktopRefused() { problem_ = kDesktopRefusal; }

void Messages::DesktopUsable() {
  if (problem_ == kDesktopRefusal) problem_.clear();
}

std::string Messages::shownProblem() const {
  if (!problem_.empty()) return problem_;
  if (unsaved_) {
    return "Couldn't save a change to " + settingsDir_ + ", so it will be undone when " + appName_ +
           " restarts. Make sure that folder is writable, then change the setting again.";
  }
  return {};
}

void Messages::ShowIn(agent::Status& s, const desktop::Capabilities& caps,
                      bool keepAwakeRefused) const {
  if (keepAwakeRefused) {
    s.keepReachableProblem =
        "This desktop session isn't allowed to keep the computer awake. Turn off automatic "
        "suspend in the system's power settings instead.";
  }
  s.error = shownProblem();
  s.notice = notice_;
  s.desktop.problem = desktopProblem(caps);
}

}  // namespace tovrin::agent
