// The signaling connection to the service as the model uses it: the api module's
// connection, run on the agent's loop and its clock.
#pragma once

#include "agent/ports.h"
#include "api/signaling.h"
#include "base/loop.h"
#include "env/env.h"

namespace tovrin::agent {

class ServiceSignaling : public SignalingPort {
 public:
  ServiceSignaling(const env::Environment& env, base::Loop& loop);

  void Connect(const std::string& deviceID, const std::string& token) override;
  void SetServer(const std::string& url, bool secure) override {
    signaling_.ServerURL = url;
    signaling_.Secure = secure;
  }
  void SetPaused(bool paused) override { signaling_.Paused = paused; }
  void SetActiveSession(const std::string& id) override { signaling_.ActiveSessionID = id; }
  void SetDesktopAllowed(bool screen, bool input) override {
    signaling_.ScreenAllowed = screen;
    signaling_.InputAllowed = input;
  }
  void SendAccessState() override { signaling_.SendAccessState(); }
  void Send(const nlohmann::ordered_json& message) override { signaling_.Send(message); }
  void Heartbeat() override { signaling_.Heartbeat(); }
  Flushed Disconnect() override { return signaling_.Disconnect(); }
  Flushed Sleep() override { return signaling_.Sleep(); }
  void Wake() override { signaling_.Wake(); }

 private:
  api::Signaling signaling_;
};

}  // namespace tovrin::agent
