// What the agent tells the person at the computer: the problem and the notice that stay
// until dismissed or replaced, and the texts that follow from state (a setting that could
// not be saved, a desktop that cannot be shown, a lock the system refused). The model's
// parts write them here and only here. On the loop, like the model.
#pragma once

#include <string>

#include "agent/status.h"
#include "desktop/desktop.h"

namespace tovrin::agent {

class Messages {
 public:
  // Named in the texts: the folder the settings live in and the program's name.
  Messages(std::string settingsDir, std::string appName)
      : settingsDir_(std::move(settingsDir)), appName_(std::move(appName)) {}

  void ShowProblem(std::string text) { problem_ = std::move(text); }
  void ClearProblem() { problem_.clear(); }
  const std::string& Problem() const { return problem_; }
  void ShowNotice(std::string text) { notice_ = std::move(text); }
  void ClearNotice() { notice_.clear(); }
  // Both, as the person asked.
  void Dismiss();

  // A browser was turned away for want of a desktop; the problem goes once the desktop can
  // be shown and controlled.
  void ShowDesktopRefused();
  void DesktopUsable();
  // A settings change could not be written (true) or the settings were written since.
  void SetUnsaved(bool unsaved) { unsaved_ = unsaved; }

  // Fills the status's texts. keepAwakeRefused: keep-reachable is on and the system
  // refused its lock.
  void ShowIn(agent::Status& s, const desktop::Capabilities& caps, bool keepAwakeRefused) const;

 private:
  std::string shownProblem() const;

  std::string settingsDir_;
  std::string appName_;
  std::string problem_;
  std::string notice_;
  bool unsaved_ = false;
};

// The problem shown after an announced browser was refused for want of a desktop.
inline constexpr const char* kDesktopRefusal =
    "A browser tried to connect, but Tovrin can't show or control this computer's desktop. "
    "Sign in to an Xorg (X11) desktop session, then connect again from the browser.";

}  // namespace tovrin::agent
