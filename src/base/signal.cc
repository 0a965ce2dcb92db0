#include "base/signal.h"

namespace tovrin::base {

void Signal::Raise() {
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
  }
  cv_.notify_all();
}

bool Signal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return raised_; });
}

bool Signal::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return raised_; });
}

}  // namespace tovrin::base
