#include "agent/session_host.h"

#include "agent/downloads.h"
#include "base/json_read.h"
#include "base/log.h"
#include "session/ice_servers.h"

namespace tovrin::agent {

using namespace std::chrono_literals;

namespace {

std::string stringKey(const nlohmann::json& m, const char* key) {
  return base::KeyAs<std::string>(m, key).value_or("");
}

}  // namespace

SessionHost::SessionHost(Owner& owner, const env::Environment& env, base::Loop& loop,
                         const Settings& settings, Messages& messages)
    : owner_(owner),
      loop_(loop),
      relayRule_{{env.TurnHost}, false},
      settings_(settings),
      messages_(messages) {}

void SessionHost::HandleMessage(const nlohmann::json& message) {
  TOVRIN_ASSERT_ON_LOOP(loop_);
  if (!message.is_object()) return;
  const std::string type = stringKey(message, "type");
  const std::string id = stringKey(message, "sessionID");
  if (id.empty()) return;
  if (type == "answer" || type == "ice-candidate") {
    if (id == activeSessionID_ && webRTC_) webRTC_->HandleSignal(message);
    return;
  }
  if (type == "viewer-ready") {
    if (id == activeSessionID_ || base::KeyAs<double>(message, "lifecycleVersion") != 1.0) {
      return;
    }
    End("session.replaced", "replaced", "", false);
    if (settings_.Paused) {
      if (signaling_) signaling_->SendAccessState();
      return;
    }
    if (auto desktop = owner_.desktopForSession()) {
      accept(id, message, std::move(desktop));
      return;
    }
    messages_.ShowDesktopRefused();
    if (signaling_) {
      signaling_->Send({{"type", "session.failed"}, {"sessionID", id}, {"reason", "permissions"}});
    }
    owner_.changed();
    return;
  }
  static const char* const kEnds[] = {
      "session.failed",   "session.paused",      "session.expired",      "session.revoked",
      "session.replaced", "session.hostStopped", "session.viewerStopped"};
  for (const char* end : kEnds) {
    if (type == end && id == activeSessionID_) {
      End(type, "ended by the service", "", false);
      return;
    }
  }
}

void SessionHost::accept(const std::string& id, const nlohmann::json& announcement,
                         std::shared_ptr<desktop::Desktop> desktop) {
  messages_.ClearProblem();
  activeSessionID_ = id;
  if (signaling_) signaling_->SetActiveSession(id);
  viewerCountry_.clear();
  if (auto viewer = announcement.find("viewer");
      viewer != announcement.end() && viewer->is_object()) {
    viewerCountry_ = stringKey(*viewer, "country");
  }
  desktop->WakeScreen();
  if (power_) power_->BeginSession();
  stopSessionWake_ = loop_.Every(30s, [this] {
    if (desktop::Desktop* open = owner_.openDesktop()) open->WakeScreen();
  });

  session::Options opts;
  auto servers = announcement.find("iceServers");
  opts.IceServers = session::ParseIceServers(
      servers != announcement.end() ? *servers : nlohmann::json(), relayRule_);
  auto surface = announcement.find("surface");
  opts.Surface = surface != announcement.end() ? *surface : nlohmann::json();
  opts.Desktop = std::move(desktop);
  opts.Encoders = encoders_;
  opts.Host = {host_.OS, host_.Arch, host_.Version};
  opts.Loop = &loop_;

  DownloadsFolder downloads = DownloadsDirectory();
  opts.TransferDirectory = downloads.Path + "/Tovrin Transfers";
  opts.TransferDisplay = downloads.Display + "/Tovrin Transfers";
  opts.PickFile = [display = owner_.display()](std::stop_token stop) {
    return PickFile(display, stop);
  };
  opts.Background = &background_;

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
      owner_.sessionChanged(true, Summary());
    }
    sessionActive_ = up;
    owner_.changed();
  };
  s->OnEnd = [this, isCurrent](const std::string& type, const std::string& message,
                               const std::string& reason) {
    if (!isCurrent()) return;
    messages_.ShowProblem(message);
    End(type, message, reason, true);
  };
  webRTC_ = std::move(created);
  owner_.changed();
  s->Start();
}

void SessionHost::End(const std::string& type, const std::string& detail, const std::string& reason,
                      bool tell) {
  const std::string id = std::exchange(activeSessionID_, "");
  if (signaling_ && !id.empty()) signaling_->SetActiveSession("");
  if (cancelSignalGrace_) std::exchange(cancelSignalGrace_, nullptr)();
  if (stopSessionWake_) std::exchange(stopSessionWake_, nullptr)();
  if (power_) power_->EndSession();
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
  if (wasActive) owner_.sessionChanged(false, "");
  owner_.changed();
}

void SessionHost::SignalingLost() {
  if (activeSessionID_.empty() || cancelSignalGrace_) return;
  const std::string id = activeSessionID_;
  base::Logf("session {} recovering: signaling", id);
  cancelSignalGrace_ = loop_.After(8s, [this, id] {
    cancelSignalGrace_ = nullptr;
    if (activeSessionID_ == id) {
      End("session.failed", "signaling-timeout", "signaling-timeout", true);
    }
  });
}

void SessionHost::SignalingBack() {
  if (cancelSignalGrace_) std::exchange(cancelSignalGrace_, nullptr)();
}

std::string SessionHost::Summary() const {
  const std::string& email = settings_.AccountEmail;
  std::string s = !email.empty() ? email + " is" : "A browser signed in to your account is";
  s += " viewing and controlling this computer";
  if (!email.empty()) s += " from a browser";
  s += ".";
  if (std::string country = countryName(viewerCountry_); !country.empty()) {
    s += " Location: " + country + ".";
  }
  return s;
}

void SessionHost::ShowIn(agent::Status& s) const {
  if (!activeSessionID_.empty()) s.session = SessionStatus{sessionActive_, Summary()};
}

}  // namespace tovrin::agent
