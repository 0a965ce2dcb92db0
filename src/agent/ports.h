// What the model needs from the parts that connect it to the outside: the
// signaling connection to the service and the sleep/wake component. The model
// holds them as interfaces so each can be built, and tested, on its own.
#pragma once

#include <chrono>
#include <string>

namespace tovrin::agent {

class SignalingPort {
 public:
  virtual ~SignalingPort() = default;
  virtual void Connect(const std::string& deviceID, const std::string& token) = 0;
  // The paused flag travels with every connection and in the access-state message.
  virtual void SetPaused(bool paused) = 0;
  // What the desktop allows, sent with every connection and in the access-state message.
  virtual void SetDesktopAllowed(bool screen, bool input) = 0;
  // Sends the access-state message; dropped when not connected.
  virtual void SendAccessState() = 0;
  virtual void Heartbeat() = 0;
  // Closes the connection after flushing what is queued, waiting at most the timeout.
  virtual void Disconnect(std::chrono::milliseconds timeout) = 0;
};

class PowerPort {
 public:
  virtual ~PowerPort() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // keepReachable: the user's setting; reachable: enrolled and not paused.
  virtual void Update(bool keepReachable, bool reachable) = 0;
  // The keep-reachable lock is held.
  virtual bool Active() const = 0;
  // The system refused the keep-reachable lock.
  virtual bool Refused() const = 0;
};

}  // namespace tovrin::agent
