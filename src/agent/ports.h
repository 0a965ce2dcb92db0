// What the model needs from the parts that connect it to the outside: the
// signaling connection to the service and the sleep/wake component. The model
// holds them as interfaces so each can be built, and tested, on its own.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/signal.h"

namespace tovrin::agent {

class SignalingPort {
 public:
  using Flushed = std::shared_ptr<base::Signal>;
  // For when there is no connection to flush.
  static Flushed AlreadyFlushed() {
    auto flushed = std::make_shared<base::Signal>();
    flushed->Raise();
    return flushed;
  }

  virtual ~SignalingPort() = default;
  // Where the next connection dials: the server's URL, and whether over TLS.
  virtual void SetServer(const std::string& url, bool secure) = 0;
  virtual void Connect(const std::string& deviceID, const std::string& token) = 0;
  // The paused flag travels with every connection and in the access-state message.
  virtual void SetPaused(bool paused) = 0;
  // What the desktop allows, sent with every connection and in the access-state message.
  virtual void SetDesktopAllowed(bool screen, bool input) = 0;
  // The session in progress, named in the headers of every new connection; empty for none.
  virtual void SetActiveSession(const std::string& id) = 0;
  // Sends the access-state message; dropped when not connected.
  virtual void SendAccessState() = 0;
  // Sends a message; dropped when not connected.
  virtual void Send(const nlohmann::ordered_json& message) = 0;
  virtual void Heartbeat() = 0;
  // Closes the connection; the signal rises once what was queued is written and closed.
  virtual Flushed Disconnect() = 0;
  // The computer is about to sleep: the service hears so, the connection closes normally
  // and nothing redials until Wake; the signal rises as for Disconnect.
  virtual Flushed Sleep() = 0;
  // The computer woke: whatever connection there was is cut, and a new one dials at once
  // rather than when the silence rule notices.
  virtual void Wake() = 0;

  // Set by the model: the connection's state (online, text for the user when offline),
  // every message of the service, and the service revoking this computer.
  std::function<void(bool, const std::string&)> OnState;
  std::function<void(const nlohmann::json&)> OnMessage;
  std::function<void()> OnRevoked;
};

class PowerPort {
 public:
  virtual ~PowerPort() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // keep: the user's keep-reachable setting; active: enrolled and not paused.
  virtual void Set(bool keep, bool active) = 0;
  // A viewer session keeps the computer from idling into sleep while it lasts.
  virtual void BeginSession() = 0;
  virtual void EndSession() = 0;
  // The keep-reachable lock is held.
  virtual bool Active() const = 0;
  // Keep-reachable is on and the system refused its lock.
  virtual bool Refused() const = 0;

  // Set by the model, called on the loop. OnSleep: the computer is about to sleep;
  // sleep waits (up to a limit) for the returned signal. OnWake: it woke. OnChange:
  // what Active or Refused say changed.
  std::function<std::shared_ptr<base::Signal>()> OnSleep;
  std::function<void()> OnWake;
  std::function<void()> OnChange;
};

}  // namespace tovrin::agent
