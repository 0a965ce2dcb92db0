#include "power/power.h"

#include <chrono>

#include "base/log.h"
#include "power/logind.h"

namespace tovrin::power {
namespace {

constexpr auto kSleepWorkLimit = std::chrono::seconds(2);

}  // namespace

Power::Power(base::Loop& loop) : loop_(loop) {}

Power::~Power() { Stop(); }

void Power::Start() {
  auto bus = Logind::Connect();
  if (!bus.ok()) {
    base::Logf("logind unavailable, sleep notices off: {}", bus.error());
    return;
  }
  bus_ = std::move(*bus);
  const int generation = ++generation_;
  auto watched = bus_->WatchSleep([this, generation](bool sleeping) {
    loop_.Post([this, generation, sleeping] {
      if (bus_ && generation == generation_) prepareForSleep(sleeping);
    });
  });
  if (!watched.ok()) {
    base::Logf("logind sleep signal: {}", watched.error());
    return;
  }
  delay_ = inhibit("sleep", "Tells browsers this computer is going to sleep", "delay");
}

void Power::Stop() {
  session_.Release();
  block_.Release();
  delay_.Release();
  bus_.reset();
}

void Power::prepareForSleep(bool sleeping) {
  if (!sleeping) {
    if (!delay_)
      delay_ = inhibit("sleep", "Tells browsers this computer is going to sleep", "delay");
    if (OnWake) OnWake();
    return;
  }
  std::shared_ptr<base::Signal> done;
  if (OnSleep) done = OnSleep();
  // The waiting thread owns the lock from here; sleep goes ahead when it closes it.
  releases_.Spawn([lock = std::make_shared<Inhibitor>(std::move(delay_)),
                   done = std::move(done)](std::stop_token) {
    if (done) done->WaitFor(kSleepWorkLimit);
    lock->Release();
  });
}

Inhibitor Power::inhibit(const std::string& what, const std::string& why, const std::string& mode) {
  if (!bus_) return {};
  auto lock = bus_->Inhibit(what, why, mode);
  if (!lock.ok()) {
    base::Logf("logind inhibit {} ({}): {}", what, mode, lock.error());
    return {};
  }
  return std::move(*lock);
}

void Power::Set(bool keep, bool active) {
  const bool modeChanged = mode_ != keep;
  mode_ = keep;
  if (keep && active) {
    if (!block_) {
      block_ = inhibit("sleep:idle", "Keeps this computer reachable from your browser", "block");
      refused_ = !block_;
      if (OnChange) OnChange();
      return;
    }
  } else if (block_) {
    block_.Release();
    refused_ = false;
    if (OnChange) OnChange();
    return;
  }
  if (modeChanged && OnChange) OnChange();
}

void Power::BeginSession() {
  if (!session_) session_ = inhibit("sleep:idle", "A browser is using this computer", "block");
}

void Power::EndSession() { session_.Release(); }

}  // namespace tovrin::power
