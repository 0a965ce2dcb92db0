// The agent's single source of truth: settings, enrollment, connection, desktop
// and messages. Everything here runs on the loop thread; nothing is locked.
// Enrollment and session hosting are parts of it, each in a class of its own.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "agent/enrollment.h"
#include "agent/messages.h"
#include "agent/ports.h"
#include "agent/session_host.h"
#include "agent/status.h"
#include "agent/store.h"
#include "api/api.h"
#include "base/error.h"
#include "base/loop.h"
#include "desktop/desktop.h"
#include "env/env.h"

namespace tovrin::agent {

class Model : private Enrollment::Owner, private SessionHost::Owner {
 public:
  using Listener = std::function<void(const agent::Status&)>;

  // Time, for the 15-second tick, the desktop's look-again wait and the allow
  // countdown, is the loop's.
  Model(env::Environment env, base::Loop& loop, std::string preferredDisplay);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The connection to the service and the sleep/wake component, when built in.
  void SetSignaling(SignalingPort* signaling);
  void SetPower(PowerPort* power);
  // Tests point the service's client elsewhere.
  api::Client& EnrollmentClient() { return enrollment_.Client(); }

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
  // The computer is about to sleep: a session ends, telling the service, then the
  // connection says so and closes. Sleep may go on once the returned signal rises.
  SignalingPort::Flushed PrepareForSleep();
  // The computer woke: the connection dials again at once.
  void AfterWake();

  // Account operations; those with network work return at once and report
  // through the status.
  // server: another server to add this computer to; empty for the current one.
  base::Status AddToAccount(const std::string& name, bool openBrowser,
                            const std::string& server = {}) {
    return enrollment_.AddToAccount(name, openBrowser, server);
  }
  void CancelAddToAccount() { enrollment_.CancelAddToAccount(); }
  void OpenApprovalPage() { enrollment_.OpenApprovalPage(); }
  base::Status Allow() { return enrollment_.Allow(); }
  void Refuse(bool report) { enrollment_.Refuse(report); }
  void ReplaceCredential() { enrollment_.ReplaceCredential(); }
  void RemoveFromAccount() { enrollment_.RemoveFromAccount(); }
  void Report(const std::string& reason) { enrollment_.Report(reason); }
  // The service revoked this computer.
  void handleRemoval() { enrollment_.handleRemoval(); }

  bool Enrolled() const;
  bool Busy() const;
  const std::string& Display() const { return display_; }
  // The open desktop, or null.
  desktop::Desktop* OpenDesktop() const { return desktop_.get(); }
  std::string SessionSummary() const { return sessions_.Summary(); }
  std::string ApprovalURL() const { return enrollment_.ApprovalURL(); }
  // The relays a session started now may use.
  session::RelayRule Relays() const { return relayRule(); }

  // Called with (true, summary) when a session's media connects and (false, "")
  // when an active session ends.
  std::function<void(bool, const std::string&)> OnSession;

 private:
  // Both parts' Owner.
  void changed() override;
  // Enrollment::Owner.
  bool enrolled() const override { return Enrolled(); }
  void saveSettings() override;
  void settingsSaved() override { messages_.SetUnsaved(false); }
  void updatePower() override;
  void connect() override;
  SignalingPort::Flushed disconnectSignaling() override;
  void endSession(const std::string& why) override;
  void serverChanged() override;
  // Both parts' Owner too.
  const std::string& display() const override { return display_; }
  // SessionHost::Owner.
  std::shared_ptr<desktop::Desktop> desktopForSession() override;
  desktop::Desktop* openDesktop() const override { return desktop_.get(); }
  void sessionChanged(bool active, const std::string& summary) override;

  // The signaling connection's state (model_signaling.cc); its messages go to sessions_.
  void onSignalingState(bool online, const std::string& message);
  void sendReachability();
  // Keeps the desktop and what it allows current; without force at most every 10 s.
  void refreshDesktop(bool force);
  void setCaps(const desktop::Capabilities& caps);
  // Points the client, the connection and the status at the server in force: the user's
  // choice, else the system's, else the build's.
  void applyServer();
  // Whether the connection to the server in force uses TLS.
  bool secureServer() const;
  // The relays sessions may use: the build's TURN host, or the chosen server's own host and
  // the relays it named over this computer's own connection (never a viewer's choice).
  session::RelayRule relayRule() const;
  void hostReady(const nlohmann::json& message);

  env::Environment env_;  // its ServerURL and AppURL follow the server in force
  std::string buildServerURL_;
  std::string buildAppURL_;
  std::string systemServer_;  // from the system-wide file; empty without one
  bool chosenServer_ = false;
  std::vector<std::string> serverRelays_;  // the relay hosts the chosen server named
  base::Loop& loop_;
  Store store_;
  Settings settings_;
  SignalingPort* signaling_ = nullptr;
  PowerPort* power_ = nullptr;
  std::string preferred_;
  std::string display_;
  std::shared_ptr<desktop::Desktop> desktop_;  // shared with sessions' reads
  desktop::Capabilities caps_;
  base::Loop::Clock::time_point lastDesktop_;
  bool lookedForDesktop_ = false;
  bool online_ = false;
  Messages messages_;
  std::map<int, Listener> listeners_;
  int nextID_ = 0;
  base::Loop::Func stopTick_;

  // Last: they point at the members above, and their background work ends before those go.
  Enrollment enrollment_;
  SessionHost sessions_;
};

}  // namespace tovrin::agent
