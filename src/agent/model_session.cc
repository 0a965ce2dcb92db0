// Remote sessions in the model: a browser's announcement becomes a session when the
// desktop can be shown and controlled, the service's negotiation messages reach it, and
// every way a session ends goes through endSession.
#include "agent/model.h"
#include "api/signaling.h"
#include "base/log.h"
#include "env/env.h"
#include "session/ice_servers.h"

namespace tovrin::agent {

using namespace std::chrono_literals;

namespace {

std::string stringKey(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void Model::onSignalingMessage(const nlohmann::json& message) {
  if (!message.is_object()) return;
  const std::string type = stringKey(message, "type");
  const std::string id = stringKey(message, "sessionID");
  if (id.empty()) return;
  if (type == "answer" || type == "ice-candidate") {
    if (id == activeSessionID_ && webRTC_) webRTC_->HandleSignal(message);
    return;
  }
  if (type == "viewer-ready") {
    auto version = message.find("lifecycleVersion");
    if (id == activeSessionID_ || version == message.end() || !version->is_number() ||
        version->get<double>() != 1) {
      return;
    }
    endSession("session.replaced", "replaced", "", false);
    if (settings_.Paused) {
      if (signaling_) signaling_->SendAccessState();
      return;
    }
    refreshDesktop(!(caps_.Screen && caps_.Input));
    if (desktop_ && caps_.Screen && caps_.Input) {
      acceptSession(id, message);
      return;
    }
    errorMessage_ = kDesktopRefusal;
    if (signaling_) {
      signaling_->Send({{"type", "session.failed"}, {"sessionID", id}, {"reason", "permissions"}});
    }
    changed();
    return;
  }
  static const char* const kEnds[] = {
      "session.failed",   "session.paused",      "session.expired",      "session.revoked",
      "session.replaced", "session.hostStopped", "session.viewerStopped"};
  for (const char* end : kEnds) {
    if (type == end && id == activeSessionID_) {
      endSession(type, "ended by the service", "", false);
      return;
    }
  }
}

void Model::acceptSession(const std::string& id, const nlohmann::json& announcement) {
  errorMessage_.clear();
  activeSessionID_ = id;
  if (signaling_) signaling_->SetActiveSession(id);
  viewerCountry_.clear();
  if (auto viewer = announcement.find("viewer");
      viewer != announcement.end() && viewer->is_object()) {
    viewerCountry_ = stringKey(*viewer, "country");
  }
  desktop_->WakeScreen();
  stopSessionWake_ = loop_.Every(30s, [this] {
    if (desktop_) desktop_->WakeScreen();
  });

  session::Options opts;
  auto servers = announcement.find("iceServers");
  opts.IceServers = session::ParseIceServers(
      servers != announcement.end() ? *servers : nlohmann::json(), env_.TurnHost);
  auto surface = announcement.find("surface");
  opts.Surface = surface != announcement.end() ? *surface : nlohmann::json();
  opts.Desktop = desktop_.get();
  opts.Encoders = encoders_;
  opts.Host = {host_.OS, host_.Arch, host_.Version};
  opts.Post = [this](std::function<void()> f) { loop_.Post(std::move(f)); };
  opts.After = [this](std::chrono::nanoseconds d, std::function<void()> f) {
    return loop_.After(std::chrono::duration_cast<Loop::Duration>(d), std::move(f));
  };
  opts.Every = [this](std::chrono::nanoseconds d, std::function<void()> f) {
    return loop_.Every(std::chrono::duration_cast<Loop::Duration>(d), std::move(f));
  };

  auto created = session::New(std::move(opts));
  session::Session* s = created.get();
  auto isCurrent = [this, s, id] { return webRTC_.get() == s && activeSessionID_ == id; };
  s->OnSignal = [this, isCurrent, id](nlohmann::json m) {
    if (!isCurrent() || !signaling_) return;
    m["sessionID"] = id;
    signaling_->Send(nlohmann::ordered_json(m));
  };
  s->OnState = [this, isCurrent, id](bool up) {
    if (!isCurrent()) return;
    if (up && !sessionActive_) {
      base::Logf("session {} started", id);
      if (OnSession) OnSession(true, SessionSummary());
    }
    sessionActive_ = up;
    changed();
  };
  s->OnEnd = [this, isCurrent](const std::string& type, const std::string& message,
                               const std::string& reason) {
    if (!isCurrent()) return;
    errorMessage_ = message;
    endSession(type, message, reason, true);
  };
  webRTC_ = std::move(created);
  changed();
  s->Start();
}

void Model::endSession(const std::string& type, const std::string& detail,
                       const std::string& reason, bool tell) {
  const std::string id = std::exchange(activeSessionID_, "");
  if (signaling_ && !id.empty()) signaling_->SetActiveSession("");
  if (cancelSignalGrace_) std::exchange(cancelSignalGrace_, nullptr)();
  if (stopSessionWake_) std::exchange(stopSessionWake_, nullptr)();
  if (auto s = std::move(webRTC_)) s->Stop();
  const bool wasActive = std::exchange(sessionActive_, false);
  viewerCountry_.clear();
  if (id.empty()) return;
  base::Logf("session {} {} {}", id, type, detail);
  if (tell && signaling_) {
    nlohmann::ordered_json m = {{"type", type}, {"sessionID", id}};
    if (!reason.empty()) m["reason"] = reason;
    signaling_->Send(m);
  }
  if (wasActive && OnSession) OnSession(false, "");
  changed();
}

void Model::DisconnectViewer() {
  endSession("session.hostStopped", "stopped by the user", "", true);
}

void Model::signalingLost() {
  if (activeSessionID_.empty() || cancelSignalGrace_) return;
  const std::string id = activeSessionID_;
  base::Logf("session {} recovering: signaling", id);
  cancelSignalGrace_ = loop_.After(8s, [this, id] {
    cancelSignalGrace_ = nullptr;
    if (activeSessionID_ == id) {
      endSession("session.failed", "signaling-timeout", "signaling-timeout", true);
    }
  });
}

}  // namespace tovrin::agent
