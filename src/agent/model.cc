#include "agent/model.h"

#include <cstdlib>

#include "agent/autostart.h"
#include "agent/host_facts.h"
#include "base/log.h"
#include "base/text.h"

namespace tovrin::agent {
namespace {

constexpr auto kTickPeriod = std::chrono::seconds(15);
constexpr auto kSignalingFlushWait = std::chrono::seconds(1);

}  // namespace

Model::Model(env::Environment env, base::Loop& loop, std::string preferredDisplay)
    : env_(std::move(env)),
      loop_(loop),
      store_(env_.ConfigDir()),
      settings_(store_.Load()),
      preferred_(std::move(preferredDisplay)),
      messages_(store_.Dir, env_.AppName),
      enrollment_(*this, env_, loop_, store_, settings_, messages_),
      sessions_(*this, env_, loop_, settings_, messages_) {
  // The default name is not saved until something else saves the settings.
  if (settings_.DeviceName.empty()) settings_.DeviceName = defaultComputerName();
  buildServerURL_ = env_.ServerURL;
  buildAppURL_ = env_.AppURL;
  if (auto system = env::ReadServerFile(env_.ServerFile); !system) {
    base::Logf("server file {}: {}", env_.ServerFile, system.error());
  } else if (*system) {
    systemServer_ = **system;
  }
  applyServer();
}

void Model::applyServer() {
  std::string chosen;
  if (!settings_.Server.empty()) {
    if (auto origin = env::ServerOrigin(settings_.Server)) {
      chosen = *origin;
    } else {
      base::Logf("stored server {}: {}", base::Quoted(settings_.Server), origin.error());
    }
  }
  if (chosen.empty()) chosen = systemServer_;
  chosenServer_ = !chosen.empty();
  // A chosen server serves the agent API, signaling and the web app on one origin.
  env_.ServerURL = chosenServer_ ? chosen : buildServerURL_;
  env_.AppURL = chosenServer_ ? chosen : buildAppURL_;
  std::string base = env_.ServerURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  enrollment_.Client().BaseURL = base;
  if (signaling_) signaling_->SetServer(env_.ServerURL, secureServer());
  serverRelays_.clear();
  sessions_.SetRelayRule(relayRule());
}

session::RelayRule Model::relayRule() const {
  if (!chosenServer_) return {{env_.TurnHost}, false};
  session::RelayRule rule{{env::OriginHost(env_.ServerURL)}, true};
  rule.hosts.insert(rule.hosts.end(), serverRelays_.begin(), serverRelays_.end());
  return rule;
}

void Model::hostReady(const nlohmann::json& message) {
  constexpr std::size_t kMaxRelays = 16;
  serverRelays_.clear();
  auto relays = message.find("relays");
  if (relays != message.end() && relays->is_array()) {
    for (const auto& relay : *relays) {
      if (serverRelays_.size() == kMaxRelays) break;
      if (relay.is_string() && !relay.get_ref<const std::string&>().empty()) {
        serverRelays_.push_back(relay.get<std::string>());
      }
    }
  }
  sessions_.SetRelayRule(relayRule());
}

bool Model::secureServer() const {
  return chosenServer_ ? env_.ServerURL.starts_with("https://") : env_.Secure();
}

void Model::serverChanged() {
  applyServer();
  base::Logf("server {}", env_.ServerURL);
}

void Model::Start() {
  if (const char* restarted = std::getenv("TOVRIN_RESTARTED_FOR_UPDATE");
      restarted != nullptr && *restarted != '\0') {
    unsetenv("TOVRIN_RESTARTED_FOR_UPDATE");
    messages_.ShowNotice("Updated to " + env_.AppName + " " + env::Version() + ".");
  }
  sessions_.SetEncoders(encode::NewEncoderFactory());
  refreshDesktop(true);
  if (signaling_) signaling_->SetPaused(settings_.Paused);
  if (power_) power_->Start();
  updatePower();
  if (Enrolled()) connect();
  stopTick_ = loop_.Every(kTickPeriod, [this] { Tick(); });
  changed();
}

void Model::Tick() {
  if (signaling_) signaling_->Heartbeat();
  refreshDesktop(false);
}

void Model::Shutdown() {
  if (stopTick_) stopTick_();
  endSession("shutdown");
  enrollment_.abandonEnrollment();
  // What was queued (a session's end, say) gets a moment to reach the service.
  if (signaling_) signaling_->Disconnect()->WaitFor(kSignalingFlushWait);
  if (power_) power_->Stop();
  online_ = false;
  if (desktop_) {
    desktop_->Close();
    desktop_.reset();
  }
}

std::function<void()> Model::Subscribe(Listener listener) {
  TOVRIN_ASSERT_ON_LOOP(loop_);
  int id = nextID_++;
  listener(Status());
  listeners_.emplace(id, std::move(listener));
  return [this, id] { listeners_.erase(id); };
}

void Model::sessionChanged(bool active, const std::string& summary) {
  if (OnSession) OnSession(active, summary);
}

void Model::changed() {
  TOVRIN_ASSERT_ON_LOOP(loop_);
  if (listeners_.empty()) return;
  const agent::Status s = Status();
  // Copy the table: a listener may unsubscribe while being told.
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) listener(s);
}

void Model::SetPaused(bool paused) {
  if (paused == settings_.Paused) return;
  settings_.Paused = paused;
  saveSettings();
  if (signaling_) {
    signaling_->SetPaused(paused);
    signaling_->SendAccessState();
  }
  // The service hears of the pause before the session's end.
  if (paused) sessions_.End("session.paused", "paused", "", true);
  updatePower();
  changed();
}

void Model::SetKeepReachable(bool on) {
  settings_.KeepReachable = on;
  saveSettings();
  updatePower();
  changed();
}

base::Status Model::SetName(const std::string& name) {
  std::string trimmed = base::FirstCodePoints(base::TrimSpace(name), kMaxNameCodePoints);
  if (trimmed.empty()) return base::Error("Enter a name for this computer.");
  if (Enrolled()) return base::Error("Rename this computer from your account in the browser.");
  settings_.DeviceName = trimmed;
  saveSettings();
  changed();
  return {};
}

base::Status Model::SetOpenAtLogin(bool on) {
  auto result = agent::SetOpenAtLogin(on, env_);
  if (!result.ok()) {
    base::Logf("open at login: {}", result.error());
    return base::Error(
        "Tovrin couldn't change Open at login. Check that ~/.config/autostart is writable.");
  }
  changed();
  return {};
}

void Model::Reconnect() {
  if (!Enrolled()) return;
  connect();
  changed();
}

void Model::DisconnectViewer() { endSession("stopped by the user"); }

void Model::endSession(const std::string& why) {
  sessions_.End("session.hostStopped", why, "", true);
}

void Model::DismissMessages() {
  messages_.Dismiss();
  changed();
}

bool Model::Enrolled() const {
  return !settings_.DeviceID.empty() && store_.Credential(settings_.DeviceID).has_value();
}

bool Model::Busy() const { return sessions_.Busy() || enrollment_.Busy(); }

void Model::saveSettings() {
  if (auto saved = store_.Save(settings_); !saved.ok()) {
    base::Logf("save settings: {}", saved.error());
    messages_.SetUnsaved(true);
  } else {
    messages_.SetUnsaved(false);
  }
}

void Model::updatePower() {
  if (power_) power_->Set(settings_.KeepReachable, Enrolled() && !settings_.Paused);
}

SignalingPort::Flushed Model::disconnectSignaling() {
  online_ = false;
  if (signaling_) return signaling_->Disconnect();
  return SignalingPort::AlreadyFlushed();
}

void Model::connect() {
  auto token = store_.Credential(settings_.DeviceID);
  if (!token) {
    messages_.ShowProblem("Add this computer to your account first.");
    return;
  }
  messages_.ClearProblem();
  if (signaling_) signaling_->Connect(settings_.DeviceID, *token);
}

}  // namespace tovrin::agent
