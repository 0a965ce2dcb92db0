// Remote sessions as the model hosts them: a browser's announcement becomes a session
// when the desktop can be shown and controlled, the service's negotiation messages reach
// it, a short loss of signaling is waited out, and every way a session ends goes through
// End. A part of the model: it asks the model for the desktop and tells it of changes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/host_facts.h"
#include "agent/messages.h"
#include "agent/ports.h"
#include "agent/status.h"
#include "agent/store.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "desktop/desktop.h"
#include "encode/encode.h"
#include "env/env.h"
#include "session/ice_servers.h"
#include "session/session.h"

namespace tovrin::agent {

class SessionHost {
 public:
  // What hosting asks of the model that owns it.
  class Owner {
   public:
    // The open desktop if it can be shown and controlled, looked for again when the
    // last look found it could not; otherwise null.
    virtual std::shared_ptr<desktop::Desktop> desktopForSession() = 0;
    // The open desktop, or null.
    virtual desktop::Desktop* openDesktop() const = 0;
    // The X display in use, such as ":0".
    virtual const std::string& display() const = 0;
    virtual void changed() = 0;
    // A session's media connected (true, with the summary), or an active session ended.
    virtual void sessionChanged(bool active, const std::string& summary) = 0;

   protected:
    ~Owner() = default;
  };

  // The references are the model's, which outlive this.
  SessionHost(Owner& owner, const env::Environment& env, base::Loop& loop, const Settings& settings,
              Messages& messages);
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  void SetSignaling(SignalingPort* signaling) { signaling_ = signaling; }
  // Holds the session lock from a session's acceptance to its end.
  void SetPower(PowerPort* power) { power_ = power; }
  // Made once, when the model starts, and shared by every session.
  void SetEncoders(std::shared_ptr<const encode::EncoderFactory> encoders) {
    encoders_ = std::move(encoders);
  }
  // Which relays sessions may use; follows the server in force and what it names.
  void SetRelayRule(session::RelayRule rule) { relayRule_ = std::move(rule); }
  // What sessions report about this computer; follows the desktop's kind.
  void SetHostFacts(HostFacts host) { host_ = std::move(host); }

  // Every message of the service: announcements, negotiation and session ends.
  void HandleMessage(const nlohmann::json& message);
  // Ends the session, if there is one; tells the service (type, reason) when `tell`.
  void End(const std::string& type, const std::string& detail, const std::string& reason,
           bool tell);
  // The signaling connection went down: a session gets 8 seconds for it to come back.
  void SignalingLost();
  // It came back: the session goes on.
  void SignalingBack();

  // A session exists (from its announcement's acceptance to its end).
  bool Hosting() const { return webRTC_ != nullptr; }
  // A session identifier is set.
  bool Busy() const { return !activeSessionID_.empty(); }
  std::string Summary() const;
  void ShowIn(agent::Status& s) const;

 private:
  void accept(const std::string& id, const nlohmann::json& announcement,
              std::shared_ptr<desktop::Desktop> desktop);

  Owner& owner_;
  base::Loop& loop_;
  session::RelayRule relayRule_;
  const Settings& settings_;
  Messages& messages_;
  SignalingPort* signaling_ = nullptr;
  PowerPort* power_ = nullptr;
  std::shared_ptr<const encode::EncoderFactory> encoders_;
  HostFacts host_;

  std::unique_ptr<session::Session> webRTC_;
  std::string activeSessionID_;
  bool sessionActive_ = false;
  std::string viewerCountry_;
  base::Loop::Func cancelSignalGrace_;
  base::Loop::Func stopSessionWake_;
  // Sessions' slow reads, which end on their own after the session; joined when the agent
  // ends, before the references above go.
  base::TaskGroup background_;
};

}  // namespace tovrin::agent
