// The agent's single source of truth: settings, enrollment, connection, desktop
// and messages. Everything here runs on the loop thread; nothing is locked.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "agent/host_facts.h"
#include "agent/loop.h"
#include "agent/ports.h"
#include "agent/status.h"
#include "agent/store.h"
#include "api/api.h"
#include "base/error.h"
#include "base/task_group.h"
#include "desktop/desktop.h"
#include "encode/encode.h"
#include "env/env.h"
#include "session/session.h"

namespace tovrin::agent {

// The error shown after an announced browser was refused for want of a desktop.
inline constexpr const char* kDesktopRefusal =
    "A browser tried to connect, but Tovrin can't show or control this computer's desktop. "
    "Sign in to an Xorg (X11) desktop session, then connect again from the browser.";

class Model {
 public:
  using Listener = std::function<void(const agent::Status&)>;

  using Clock = std::chrono::steady_clock;

  Model(env::Environment env, Loop& loop, std::string preferredDisplay);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The connection to the service and the sleep/wake component, when built in.
  void SetSignaling(SignalingPort* signaling);
  void SetPower(PowerPort* power) { power_ = power; }
  // Tests replace the clock of the allow countdown and the service's client.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  api::Client& EnrollmentClient() { return enrollment_; }

  void Start();
  void Shutdown();
  // What the 15-second ticker does: the signaling heartbeat, then a desktop check.
  void Tick();

  // The listener gets the current status at once, then one at every change.
  // The returned function unsubscribes; call it on the loop.
  std::function<void()> Subscribe(Listener listener);
  agent::Status Status() const;

  void SetPaused(bool paused);
  void SetKeepReachable(bool on);
  base::Status SetName(const std::string& name);
  // Creates or removes the autostart entry; the error is the user's text.
  base::Status SetOpenAtLogin(bool on);
  void Reconnect();
  void DismissMessages();
  // Ends the session controlling this computer, if there is one.
  void DisconnectViewer();

  // Account operations; those with network work return at once and report
  // through the status.
  base::Status AddToAccount(const std::string& name, bool openBrowser);
  void CancelAddToAccount();
  void OpenApprovalPage();
  base::Status Allow();
  void Refuse(bool report);
  void ReplaceCredential();
  void RemoveFromAccount();
  void Report(const std::string& reason);
  // The service revoked this computer.
  void handleRemoval();

  bool Enrolled() const;
  bool Busy() const;
  const std::string& Display() const { return display_; }
  // The open desktop, or null.
  desktop::Desktop* OpenDesktop() const { return desktop_.get(); }
  std::string SessionSummary() const;
  std::string ApprovalURL() const;

  // Called with (true, summary) when a session's media connects and (false, "")
  // when an active session ends.
  std::function<void(bool, const std::string&)> OnSession;

 private:
  void changed();
  // The signaling connection's news (model_signaling.cc).
  void onSignalingState(bool online, const std::string& message);
  void onSignalingMessage(const nlohmann::json& message);
  void sendReachability();
  void saveSettings();
  void updatePower();
  void connect();
  std::string shownError() const;
  std::string desktopProblem() const;
  Clock::duration allowCountdown() const;
  // Keeps the desktop and what it allows current; without force at most every 10 s.
  void refreshDesktop(bool force);
  void acceptSession(const std::string& id, const nlohmann::json& announcement);
  void endSession(const std::string& type, const std::string& detail, const std::string& reason,
                  bool tell);
  void signalingLost();
  void setCaps(const desktop::Capabilities& caps);
  void clearEnrollment();
  void abandonEnrollment();
  void disconnectSignaling();
  // Marks a key replacement, removal or report as running.
  void beginDeviceOperation();
  // Runs work off the loop; it posts its own result back.
  void background(std::function<void(std::stop_token)> task) { tasks_.Spawn(std::move(task)); }

  env::Environment env_;
  Loop& loop_;
  Store store_;
  Settings settings_;
  SignalingPort* signaling_ = nullptr;
  PowerPort* power_ = nullptr;
  std::string preferred_;
  std::string display_;
  std::unique_ptr<desktop::Desktop> desktop_;
  desktop::Capabilities caps_;
  Clock::time_point lastDesktop_;
  bool lookedForDesktop_ = false;
  HostFacts host_;
  std::shared_ptr<const encode::EncoderFactory> encoders_;
  bool online_ = false;
  bool working_ = false;
  std::string errorMessage_;
  std::string notice_;
  std::string activeSessionID_;
  bool sessionActive_ = false;
  std::string viewerCountry_;
  std::unique_ptr<session::Session> webRTC_;
  Loop::Func cancelSignalGrace_;
  Loop::Func stopSessionWake_;
  bool unsaved_ = false;
  std::map<int, Listener> listeners_;
  int nextID_ = 0;
  Loop::Func stopTick_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  api::Client enrollment_;
  std::optional<api::EnrollmentCode> pendingCode_;
  std::chrono::system_clock::time_point pendingExpires_;
  std::string pendingName_;
  std::optional<api::EnrolledComputer> pendingComputer_;
  Clock::time_point confirmStarted_;
  std::shared_ptr<std::stop_source> cancelEnroll_;

  base::TaskGroup tasks_;  // last: joined before anything they post back to goes
};

}  // namespace tovrin::agent
