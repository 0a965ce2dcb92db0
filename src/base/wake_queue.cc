#include "base/wake_queue.h"

namespace tovrin::base {

void WakeQueue::Notify() {
  {
    MutexLock lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeQueue::Wait(std::stop_token stop) {
  MutexLock lock(mu_);
  cv_.wait(lock, stop, [&]() TOVRIN_REQUIRES(mu_) { return closed_ || pending_; });
  if (closed_ || !pending_) return false;
  pending_ = false;
  return true;
}

bool WakeQueue::WaitFor(std::chrono::nanoseconds timeout, std::stop_token stop) {
  MutexLock lock(mu_);
  cv_.wait_for(lock, stop, timeout, [&]() TOVRIN_REQUIRES(mu_) { return closed_ || pending_; });
  if (closed_ || !pending_) return false;
  pending_ = false;
  return true;
}

bool WakeQueue::TryTake() {
  MutexLock lock(mu_);
  if (closed_ || !pending_) return false;
  pending_ = false;
  return true;
}

void WakeQueue::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace tovrin::base
