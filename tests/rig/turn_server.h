// coturn on 127.0.0.1:3478 with time-limited credentials made from a shared secret, as
// the local deployment runs it. Use it inside a private network (rig/network.h): the port
// is fixed because the agent accepts only the standard TURN endpoints.
#pragma once

#include <memory>
#include <string>

#include "rig/process.h"

namespace tovrin::rig {

class TurnServer {
 public:
  // Throws when it does not answer on its port.
  explicit TurnServer(std::string secret);
  ~TurnServer();

  const std::string& Secret() const { return secret_; }
  pid_t PID() const { return child_ ? child_->pid() : 0; }
  // An ICE server entry for the announcement: the local TURN URL with a user name
  // "<expiry>:<name>" valid for an hour and its HMAC-SHA1 password.
  std::string IceServerJSON(const std::string& name) const;
  std::string Log() const;
  void Stop();

 private:
  TempDir dir_;
  std::string secret_;
  std::unique_ptr<Child> child_;
};

}  // namespace tovrin::rig
