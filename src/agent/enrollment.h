// Adding this computer to an account (a code approved in a browser, then Allow here)
// and the operations on an added computer's key: refusing, replacing, removing and
// reporting. A part of the model: it keeps what is pending, changes the model's
// settings and messages, and asks the model for the rest.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/messages.h"
#include "agent/ports.h"
#include "agent/status.h"
#include "agent/store.h"
#include "api/api.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "env/env.h"

namespace tovrin::agent {

// A computer's name is cut to this many code points.
inline constexpr std::size_t kMaxNameCodePoints = 80;

class Enrollment {
 public:
  // What enrollment asks of the model that owns it.
  class Owner {
   public:
    virtual bool enrolled() const = 0;
    virtual void changed() = 0;
    virtual void saveSettings() = 0;
    // The settings were saved another way: a failed earlier save no longer shows.
    virtual void settingsSaved() = 0;
    virtual void updatePower() = 0;
    // Connects signaling with the stored key; disconnects it, raising the signal once what
    // was sent before is written.
    virtual void connect() = 0;
    virtual SignalingPort::Flushed disconnectSignaling() = 0;
    // Ends any session as stopped by the host, telling the service; `why` is for the log.
    virtual void endSession(const std::string& why) = 0;
    // The display in use, where the approval page opens.
    virtual const std::string& display() const = 0;
    // An add that named another server succeeded: settings_.Server holds it; every
    // request and the connection go there from now on.
    virtual void serverChanged() = 0;

   protected:
    ~Owner() = default;
  };

  // The references are the model's, which outlive this.
  Enrollment(Owner& owner, const env::Environment& env, base::Loop& loop, const Store& store,
             Settings& settings, Messages& messages);
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;

  void SetSignaling(SignalingPort* signaling) { signaling_ = signaling; }
  api::Client& Client() { return enrollment_; }

  // server: the origin of the server to add to, a server other than the current one
  // included; empty for the current one.
  base::Status AddToAccount(const std::string& name, bool openBrowser,
                            const std::string& server = {});
  void CancelAddToAccount();
  void OpenApprovalPage();
  base::Status Allow();
  void Refuse(bool report);
  void ReplaceCredential();
  void RemoveFromAccount();
  void Report(const std::string& reason);
  // The service revoked this computer.
  void handleRemoval();
  // At shutdown: takes back what is pending at the service, waiting two seconds at most.
  void abandonEnrollment();

  // An addition or an account operation is in progress.
  bool Busy() const;
  std::string ApprovalURL() const;
  // Puts what is pending, and whether an operation runs, into the status.
  void ShowIn(agent::Status& s) const;

 private:
  using Clock = base::Loop::Clock;

  Clock::duration allowCountdown() const;
  // The client for what is pending: the server the add named, else the current one.
  api::Client pendingClient() const;
  // `why` names the operation in the log of a session it ends.
  void clearEnrollment(const std::string& why);
  // Marks a key replacement, removal or report as running; no session outlives its start.
  // The operation's request waits for the signal: the service hears the session's end
  // before the operation, which would otherwise close the connection under it.
  SignalingPort::Flushed beginDeviceOperation(const std::string& why);
  // Clears the enrollment with the removed notice, without telling listeners.
  void forgetRemoved();
  // Runs work off the loop; it posts its own result back.
  void background(std::function<void(std::stop_token)> task) { tasks_.Spawn(std::move(task)); }
  void changed() { owner_.changed(); }
  void saveSettings() { owner_.saveSettings(); }
  void updatePower() { owner_.updatePower(); }
  void connect() { owner_.connect(); }
  SignalingPort::Flushed disconnectSignaling() { return owner_.disconnectSignaling(); }

  Owner& owner_;
  const env::Environment& env_;
  base::Loop& loop_;
  const Store& store_;
  Settings& settings_;
  Messages& messages_;
  SignalingPort* signaling_ = nullptr;

  api::Client enrollment_;
  bool working_ = false;
  std::optional<api::EnrollmentCode> pendingCode_;
  std::chrono::system_clock::time_point pendingExpires_;
  std::string pendingName_;
  std::string pendingServer_;  // the add's server when it is not the current one
  std::optional<api::EnrolledComputer> pendingComputer_;
  Clock::time_point confirmStarted_;
  std::shared_ptr<std::stop_source> cancelEnroll_;

  base::TaskGroup tasks_;  // last: joined before anything they post back to goes
};

}  // namespace tovrin::agent
