// The account operations: adding this computer to an account (approve in a browser,
// then Allow here), refusing, replacing the key, removing and reporting. Network
// work runs in the background and posts its outcome back; an outcome that is no
// longer current (cancelled, or the device changed meanwhile) changes nothing.
#include "agent/enrollment.h"

#include <cmath>

#include "agent/autostart.h"
#include "agent/open_url.h"
#include "base/log.h"
#include "base/sleep.h"
#include "base/text.h"

namespace tovrin::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kNewAccountWait = 10s;
constexpr auto kAbandonWait = 2s;

bool failedWith(const base::Result<void>& r, base::ErrorKind kind) {
  return !r.ok() && r.error().Kind() == kind;
}

}  // namespace

Enrollment::Enrollment(Owner& owner, const env::Environment& env, base::Loop& loop,
                       const Store& store, Settings& settings, Messages& messages)
    : owner_(owner),
      env_(env),
      loop_(loop),
      store_(store),
      settings_(settings),
      messages_(messages) {
  enrollment_.BaseURL = env_.ServerURL;
  while (!enrollment_.BaseURL.empty() && enrollment_.BaseURL.back() == '/') {
    enrollment_.BaseURL.pop_back();
  }
  enrollment_.Platform = {{"platform", "linux"}};
}

bool Enrollment::Busy() const {
  return working_ || pendingCode_ || pendingComputer_ || cancelEnroll_ != nullptr;
}

void Enrollment::ShowIn(agent::Status& s) const {
  s.working = working_;
  if (pendingCode_) {
    s.pendingCode = PendingCodeStatus{pendingCode_->UserCode, pendingCode_->DisplayCode(),
                                      ApprovalURL(), RFC3339(pendingExpires_)};
  }
  if (pendingComputer_) {
    double left = std::chrono::duration<double>(allowCountdown()).count();
    s.pendingComputer =
        PendingComputerStatus{pendingComputer_->AccountEmail, pendingComputer_->NewAccount,
                              static_cast<int>(std::ceil(left))};
  }
}

std::string Enrollment::ApprovalURL() const {
  if (!pendingCode_) return {};
  // A chosen server serves its web app on the same origin.
  const std::string& app = pendingServer_.empty() ? env_.AppURL : pendingServer_;
  return app + "/device?user_code=" + pendingCode_->UserCode;
}

api::Client Enrollment::pendingClient() const {
  api::Client client = enrollment_;
  if (!pendingServer_.empty()) client.BaseURL = pendingServer_;
  return client;
}

Enrollment::Clock::duration Enrollment::allowCountdown() const {
  if (!pendingComputer_ || !pendingComputer_->NewAccount) return Clock::duration::zero();
  auto left = kNewAccountWait - (loop_.Now() - confirmStarted_);
  return std::max(left, Clock::duration::zero());
}

base::Status Enrollment::AddToAccount(const std::string& requested, bool openBrowser,
                                      const std::string& server) {
  std::string name(base::TrimSpace(requested));
  if (name.empty()) name = settings_.DeviceName;
  name = base::FirstCodePoints(name, kMaxNameCodePoints);
  std::string origin;
  if (!server.empty()) {
    auto checked = env::ServerOrigin(server);
    if (!checked) return checked.error();
    // Naming the server in use changes nothing; naming another keeps this computer on the
    // current one until the new add is allowed.
    if (*checked != env_.ServerURL || settings_.Server != *checked) origin = *checked;
  }
  if (owner_.enrolled() && (origin.empty() || origin == env_.ServerURL)) {
    return base::Error("This computer is already added to " + settings_.AccountEmail + ".");
  }
  if (cancelEnroll_ || pendingComputer_) {
    return base::Error("Adding this computer is already in progress.");
  }
  if (name.empty()) return base::Error("Enter a name for this computer.");
  pendingServer_ = origin;

  working_ = true;
  messages_.ClearProblem();
  messages_.ClearNotice();
  settings_.DeviceName = name;
  saveSettings();
  auto cancel = std::make_shared<std::stop_source>();
  cancelEnroll_ = cancel;
  changed();

  api::Client client = pendingClient();
  background([this, client, cancel, name, openBrowser](std::stop_token shutdown) {
    std::stop_callback forward(shutdown, [cancel] { cancel->request_stop(); });
    auto current = [this, cancel] { return cancelEnroll_ == cancel && !cancel->stop_requested(); };

    auto code = client.Start(cancel->get_token(), name);
    if (code.ok()) {
      loop_.Post([this, current, code = *code, openBrowser] {
        if (!current()) return;
        pendingCode_ = code;
        pendingExpires_ = std::chrono::system_clock::now() + std::chrono::seconds(code.ExpiresIn);
        working_ = false;
        if (openBrowser) openURL(ApprovalURL(), owner_.display());
        changed();
      });
    }
    base::Result<api::EnrolledComputer> computer =
        code.ok() ? client.Poll(cancel->get_token(), *code)
                  : base::Result<api::EnrolledComputer>(code.error());
    loop_.Post([this, current, computer = std::move(computer), name] {
      if (!current()) return;
      pendingCode_.reset();
      working_ = false;
      cancelEnroll_.reset();
      if (!computer.ok()) {
        pendingServer_.clear();
        base::Logf("add to account failed: {}", computer.error());
        messages_.ShowProblem(api::IsEnrollmentError(computer.error())
                                  ? computer.error().Message()
                                  : std::string(api::kCouldntAdd));
      } else {
        pendingName_ = name;
        pendingComputer_ = *computer;
        confirmStarted_ = loop_.Now();
      }
      changed();
    });
  });
  return {};
}

void Enrollment::CancelAddToAccount() {
  if (pendingComputer_) {
    Refuse(false);
    return;
  }
  if (cancelEnroll_) {
    cancelEnroll_->request_stop();
    cancelEnroll_.reset();
  }
  if (pendingCode_) {
    api::Client client = pendingClient();
    client.HTTP.Timeout = 10s;
    std::string deviceCode = pendingCode_->DeviceCode;
    background([client, deviceCode](std::stop_token stop) {
      (void)client.Send(stop, "DELETE", "api/enrollment",
                        api::StringMap{{"device_code", deviceCode}});
    });
  }
  pendingCode_.reset();
  pendingServer_.clear();
  working_ = false;
  changed();
}

void Enrollment::OpenApprovalPage() {
  if (pendingCode_) openURL(ApprovalURL(), owner_.display());
}

base::Status Enrollment::Allow() {
  if (!pendingComputer_) return base::Error("Nothing is waiting to be allowed.");
  if (auto left = allowCountdown(); left > Clock::duration::zero()) {
    double seconds = std::chrono::duration<double>(left).count();
    return base::Errorf("Wait {} more seconds, then allow.", static_cast<int>(seconds + 0.999));
  }
  api::EnrolledComputer computer = *pendingComputer_;
  api::Client client = pendingClient();
  const std::string server = std::move(pendingServer_);
  pendingServer_.clear();
  pendingComputer_.reset();
  Settings before = settings_;
  // Moving to another server: the old key works until the new one is saved, then goes.
  std::optional<std::string> oldToken;
  if (!server.empty() && owner_.enrolled()) {
    oldToken = store_.Credential(settings_.DeviceID);
    owner_.endSession("moved to another server");
    disconnectSignaling();
  }
  settings_.DeviceID = computer.DeviceID;
  settings_.AccountEmail = computer.AccountEmail;
  settings_.DeviceName = pendingName_;
  if (!server.empty()) settings_.Server = server;

  auto savedKey = store_.SaveCredential(computer.DeviceID, computer.DeviceToken);
  base::Status savedSettings = savedKey.ok() ? store_.Save(settings_) : savedKey;
  if (!savedKey.ok() || !savedSettings.ok()) {
    base::Logf("save enrollment: {}", savedKey.ok() ? savedSettings.error() : savedKey.error());
    settings_ = before;
    if (oldToken) {
      if (auto kept = store_.SaveCredential(before.DeviceID, *oldToken); !kept.ok()) {
        base::Logf("restore credential: {}", kept.error());
      }
      connect();
    } else {
      store_.DeleteCredential();
    }
    // The service already lists the computer; take it off again so the account never
    // shows a computer that cannot sign in.
    background([client, computer](std::stop_token stop) {
      (void)client.Remove(stop, computer.DeviceID, computer.DeviceToken);
    });
    messages_.ShowProblem("Couldn't save this computer's sign-in key. Check that " + store_.Dir +
                          " is writable, then try again.");
    changed();
    return base::Error(messages_.Problem());
  }
  owner_.settingsSaved();
  if (!server.empty()) {
    if (oldToken) {
      // The old server would otherwise list a computer that can never come back.
      api::Client old = enrollment_;
      background([old, id = before.DeviceID, token = *oldToken](std::stop_token stop) {
        (void)old.Remove(stop, id, token);
      });
    }
    owner_.serverChanged();
  }
  if (auto on = agent::SetOpenAtLogin(true, env_); !on.ok()) {
    base::Logf("open at login: {}", on.error());
  }
  updatePower();
  connect();
  changed();
  return {};
}

void Enrollment::Refuse(bool report) {
  if (!pendingComputer_ || working_) return;
  working_ = true;
  messages_.ClearProblem();
  changed();
  api::Client client = pendingClient();
  api::EnrolledComputer computer = *pendingComputer_;
  background([this, client, computer, report](std::stop_token stop) {
    base::Status result;
    if (report) {
      result = client.Report(stop, computer.DeviceID, computer.DeviceToken, "unknown-account");
      if (failedWith(result, base::ErrorKind::Unauthorized)) result = {};
    } else {
      (void)client.Remove(stop, computer.DeviceID, computer.DeviceToken);
    }
    loop_.Post([this, result, computer, report] {
      working_ = false;
      if (!result.ok()) {
        base::Logf("report failed: {}", result.error());
        messages_.ShowProblem(failedWith(result, base::ErrorKind::RateLimited)
                                  ? std::string(api::kTooManyAttempts)
                                  : "Couldn't send the report. Try again, or choose Don't allow.");
      } else if (pendingComputer_ && pendingComputer_->DeviceID == computer.DeviceID) {
        pendingComputer_.reset();
        pendingServer_.clear();
        messages_.ShowNotice(
            report ? "Reported. This computer wasn't added, and Tovrin will review that "
                     "account."
                   : "Not added. " + computer.AccountEmail + " can't reach this computer.");
      }
      changed();
    });
  });
}

std::shared_ptr<base::Signal> Enrollment::beginDeviceOperation(const std::string& why) {
  working_ = true;
  messages_.ClearProblem();
  // The key is about to change or go: the browser loses control now, not after the
  // connection's grace runs out.
  owner_.endSession(why);
  auto flushed = disconnectSignaling();
  changed();
  return flushed;
}

void Enrollment::ReplaceCredential() {
  auto token = store_.Credential(settings_.DeviceID);
  if (!token || working_) return;
  auto flushed = beginDeviceOperation("key replaced");
  api::Client client = enrollment_;
  std::string deviceID = settings_.DeviceID;
  background([this, client, deviceID, old = *token, flushed](std::stop_token stop) {
    (void)flushed->Wait(stop);
    auto replaced = client.ReplaceCredential(stop, deviceID, old);
    loop_.Post([this, client, deviceID, old, replaced] {
      // Connecting tells listeners of the connection's state: the work shows as done only
      // once its outcome is written.
      if (settings_.DeviceID != deviceID) {
        // Removed or added again meanwhile: only the work ended.
      } else if (!replaced.ok() && replaced.error().Kind() == base::ErrorKind::Unauthorized) {
        forgetRemoved();
      } else if (!replaced.ok()) {
        base::Logf("credential replacement failed: {}", replaced.error());
        if (signaling_) signaling_->Connect(deviceID, old);
        messages_.ShowProblem("Couldn't replace the sign-in key. Try again.");
      } else if (auto saved = store_.SaveCredential(deviceID, *replaced); !saved.ok()) {
        base::Logf("save credential: {}", saved.error());
        background([client, deviceID, fresh = *replaced](std::stop_token stop) {
          (void)client.Remove(stop, deviceID, fresh);
        });
        clearEnrollment("key not saved");
        messages_.ShowProblem(
            "Couldn't save the new sign-in key, so this computer was taken off your "
            "account. Check that " +
            store_.Dir + " is writable, then add it again.");
      } else {
        if (signaling_) signaling_->Connect(deviceID, *replaced);
        messages_.ShowNotice("Replaced this computer's sign-in key. The old one no longer works.");
      }
      working_ = false;
      changed();
    });
  });
}

void Enrollment::RemoveFromAccount() {
  auto token = store_.Credential(settings_.DeviceID);
  if (working_) return;
  auto flushed = beginDeviceOperation("removed");
  api::Client client = enrollment_;
  std::string deviceID = settings_.DeviceID;
  background([this, client, deviceID, token, flushed](std::stop_token stop) {
    (void)flushed->Wait(stop);
    bool removedThere = false;
    if (token) {
      auto removed = client.Remove(stop, deviceID, *token);
      removedThere = removed.ok() || failedWith(removed, base::ErrorKind::Unauthorized);
    }
    loop_.Post([this, deviceID, removedThere] {
      if (settings_.DeviceID == deviceID) {
        clearEnrollment("removed");
        messages_.ShowNotice(
            removedThere ? "Removed. This computer can't be reached from your account any more."
                         : "Removed from this computer. If it still appears in your account, "
                           "remove it there.");
      }
      working_ = false;
      changed();
    });
  });
}

void Enrollment::Report(const std::string& reason) {
  auto token = store_.Credential(settings_.DeviceID);
  if (!token || working_) return;
  messages_.ClearNotice();
  auto flushed = beginDeviceOperation("reported");
  api::Client client = enrollment_;
  std::string deviceID = settings_.DeviceID;
  background([this, client, deviceID, token = *token, reason, flushed](std::stop_token stop) {
    (void)flushed->Wait(stop);
    base::Status result = client.Report(stop, deviceID, token, reason);
    if (failedWith(result, base::ErrorKind::Unauthorized)) result = {};
    loop_.Post([this, deviceID, result] {
      if (settings_.DeviceID == deviceID) {
        if (!result.ok()) {
          base::Logf("report failed: {}", result.error());
          connect();
          messages_.ShowProblem(
              failedWith(result, base::ErrorKind::RateLimited)
                  ? std::string(api::kTooManyAttempts)
                  : "Couldn't send the report. Remove this computer from the account "
                    "instead, or try again.");
        } else {
          clearEnrollment("reported");
          messages_.ShowNotice(
              "Reported. This computer was removed from that account, and Tovrin will "
              "review it.");
        }
      }
      working_ = false;
      changed();
    });
  });
}

void Enrollment::handleRemoval() {
  forgetRemoved();
  changed();
}

void Enrollment::forgetRemoved() {
  clearEnrollment("revoked");
  messages_.ClearProblem();
  messages_.ShowNotice(
      "This computer was removed from your account. Add it again to use it remotely.");
}

void Enrollment::clearEnrollment(const std::string& why) {
  owner_.endSession(why);
  disconnectSignaling();
  store_.DeleteCredential();
  settings_.DeviceID.clear();
  settings_.AccountEmail.clear();
  saveSettings();
  updatePower();
}

void Enrollment::abandonEnrollment() {
  if (cancelEnroll_) {
    cancelEnroll_->request_stop();
    cancelEnroll_.reset();
  }
  if (!pendingCode_ && !pendingComputer_) return;
  // Bounded: shutdown waits for these at most two seconds in all.
  api::Client client = pendingClient();
  client.HTTP.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAbandonWait);
  std::stop_source stop;
  std::jthread deadline([&stop](std::stop_token done) {
    if (base::SleepFor(done, kAbandonWait)) stop.request_stop();
  });
  if (pendingCode_) {
    (void)client.Send(stop.get_token(), "DELETE", "api/enrollment",
                      api::StringMap{{"device_code", pendingCode_->DeviceCode}});
  }
  if (pendingComputer_ && !stop.stop_requested()) {
    (void)client.Remove(stop.get_token(), pendingComputer_->DeviceID,
                        pendingComputer_->DeviceToken);
  }
  pendingCode_.reset();
  pendingComputer_.reset();
  pendingServer_.clear();
}

}  // namespace tovrin::agent
