#include "rig/fake_loop.h"

#include <memory>

namespace tovrin::rig {

FakeLoop::~FakeLoop() {
  std::deque<Func> dropped;
  std::unique_lock lock(mu_);
  gone_ = true;
  dropped.swap(posted_);
  cv_.notify_all();
  // A Call still waiting returns before the condition variable goes.
  cv_.wait(lock, [&] { return calling_ == 0; });
}

void FakeLoop::Post(Func f) {
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    posted_.push_back(std::move(f));
  }
  cv_.notify_all();
}

bool FakeLoop::Call(Func f) {
  auto ran = std::make_shared<bool>(false);
  std::unique_lock lock(mu_);
  if (gone_) return false;
  posted_.push_back([this, ran, f = std::move(f)] {
    f();
    std::lock_guard lock(mu_);
    *ran = true;
    cv_.notify_all();
  });
  ++calling_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return *ran || gone_; });
  --calling_;
  cv_.notify_all();
  return *ran;
}

FakeLoop::Func FakeLoop::schedule(Timer timer) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextTimer_++;
  timers_.emplace(id, std::move(timer));
  return [this, id] {
    std::lock_guard lock(mu_);
    timers_.erase(id);
  };
}

FakeLoop::Func FakeLoop::After(Duration d, Func f) {
  return schedule({Now() + d, Duration::zero(), std::move(f)});
}

FakeLoop::Func FakeLoop::Every(Duration d, Func f) {
  const Duration period = d <= Duration::zero() ? Duration(1) : d;
  return schedule({Now() + period, period, std::move(f)});
}

FakeLoop::Clock::time_point FakeLoop::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::size_t FakeLoop::Timers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeLoop::runOne(std::chrono::steady_clock::time_point end) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, end, [&] { return !posted_.empty(); })) return false;
  Func f = std::move(posted_.front());
  posted_.pop_front();
  lock.unlock();
  f();
  return true;
}

void FakeLoop::RunPending() {
  while (runOne(std::chrono::steady_clock::time_point())) {
  }
}

bool FakeLoop::WaitPosted() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !posted_.empty(); });
}

void FakeLoop::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const Clock::time_point end = now_ + d;
  for (;;) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) {
        next = it;
      }
    }
    if (next == timers_.end()) break;
    now_ = next->second.due;
    Func f;
    if (next->second.period > Duration::zero()) {
      f = next->second.f;
      next->second.due += next->second.period;
    } else {
      f = std::move(next->second.f);
      timers_.erase(next);
    }
    lock.unlock();
    f();
    lock.lock();
  }
  now_ = end;
}

}  // namespace tovrin::rig
