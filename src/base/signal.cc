#include "base/signal.h"

namespace tovrin::base {

void Signal::Raise() {
  {
    MutexLock lock(mu_);
    if (raised_) return;
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::Raised() const {
  MutexLock lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() TOVRIN_REQUIRES(mu_) { return raised_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, timeout, [&]() TOVRIN_REQUIRES(mu_) { return raised_; });
}

bool Signal::Wait(std::stop_token stop) const {
  MutexLock lock(mu_);
  return cv_.wait(lock, stop, [&]() TOVRIN_REQUIRES(mu_) { return raised_; });
}

}  // namespace tovrin::base
