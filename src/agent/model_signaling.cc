// The model's side of the signaling connection: its state reports become the online
// state, and a confirmed host tells the service what it allows and how reachable it is.
// Its messages are the sessions' business, its revocation the enrollment's.
#include "agent/model.h"
#include "api/signaling.h"
#include "base/json_read.h"

namespace tovrin::agent {

void Model::SetSignaling(SignalingPort* signaling) {
  signaling_ = signaling;
  enrollment_.SetSignaling(signaling);
  sessions_.SetSignaling(signaling);
  if (!signaling_) return;
  signaling_->SetServer(env_.ServerURL, secureServer());
  signaling_->OnState = [this](bool online, const std::string& message) {
    onSignalingState(online, message);
  };
  signaling_->OnMessage = [this](const nlohmann::json& message) {
    // The server's own word on this computer's authenticated connection names its relays.
    if (message.is_object() && base::KeyAs<std::string>(message, "type") == "host-ready") {
      hostReady(message);
    }
    sessions_.HandleMessage(message);
  };
  signaling_->OnRevoked = [this] { enrollment_.handleRemoval(); };
}

void Model::SetPower(PowerPort* power) {
  power_ = power;
  sessions_.SetPower(power);
  if (!power_) return;
  power_->OnSleep = [this] { return PrepareForSleep(); };
  power_->OnWake = [this] { AfterWake(); };
  power_->OnChange = [this] {
    if (signaling_) sendReachability();
    changed();
  };
}

SignalingPort::Flushed Model::PrepareForSleep() {
  // The service hears of the session's end before "host.sleeping".
  sessions_.End("session.failed", "sleep", "host-asleep", true);
  if (signaling_) return signaling_->Sleep();
  return SignalingPort::AlreadyFlushed();
}

void Model::AfterWake() {
  if (signaling_) signaling_->Wake();
}

void Model::onSignalingState(bool online, const std::string& message) {
  online_ = online;
  if (online) {
    messages_.ClearProblem();
    sessions_.SignalingBack();
    signaling_->SendAccessState();
    sendReachability();
  } else {
    if (!message.empty()) messages_.ShowProblem(message);
    sessions_.SignalingLost();
  }
  changed();
}

void Model::sendReachability() {
  // Without a power component nothing holds the keep-reachable lock.
  const bool active = power_ != nullptr && power_->Active();
  signaling_->Send(api::ReachabilityMessage(settings_.KeepReachable, active, settings_.Paused));
}

}  // namespace tovrin::agent
