// The agent's single source of truth: settings, enrollment, connection, desktop
// and messages. Everything here runs on the loop thread; nothing is locked.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "agent/loop.h"
#include "agent/ports.h"
#include "agent/status.h"
#include "agent/store.h"
#include "api/api.h"
#include "base/error.h"
#include "base/task_group.h"
#include "env/env.h"

namespace tovrin::agent {

// What the desktop offers, as the status shows it.
struct DesktopCaps {
  bool Screen = false;
  bool Input = false;
  bool Resizable = false;
  std::string Session = "none";  // "x11", "wayland" or "none"
  std::string Server;            // the X server's name for people
};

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
  DesktopCaps caps_;
  bool online_ = false;
  bool working_ = false;
  std::string errorMessage_;
  std::string notice_;
  std::string activeSessionID_;
  bool sessionActive_ = false;
  std::string viewerCountry_;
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
