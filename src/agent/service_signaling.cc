#include "agent/service_signaling.h"

namespace tovrin::agent {

ServiceSignaling::ServiceSignaling(const env::Environment& env, base::Loop& loop)
    : signaling_(loop) {
  signaling_.ServerURL = env.ServerURL;
  signaling_.Secure = env.Secure();
  // The model's handlers are read when the news arrives: it sets them after this is made.
  signaling_.OnState = [this](bool online, const std::string& text) {
    if (OnState) OnState(online, text);
  };
  signaling_.OnMessage = [this](const nlohmann::json& m) {
    if (OnMessage) OnMessage(m);
  };
  signaling_.OnRevoked = [this] {
    if (OnRevoked) OnRevoked();
  };
}

void ServiceSignaling::Connect(const std::string& deviceID, const std::string& token) {
  signaling_.Connect(deviceID, token);
}

}  // namespace tovrin::agent
