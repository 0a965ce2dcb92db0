#include "base/timers.h"

namespace tovrin::base {

Timers::Timers() : thread_([this](std::stop_token stop) { run(stop); }) {}

Timers::~Timers() { Stop(); }

void Timers::Stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Timers::Id Timers::Schedule(Clock::time_point when, std::function<void()> fn) {
  Id id;
  {
    MutexLock lock(mu_);
    id = next_++;
    due_.emplace(std::make_pair(when, id), std::move(fn));
    when_.emplace(id, when);
  }
  cv_.notify_all();
  return id;
}

void Timers::Cancel(Id id) {
  MutexLock lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return;
  due_.erase({it->second, id});
  when_.erase(it);
}

void Timers::run(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&]() TOVRIN_REQUIRES(mu_) { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    auto when = first->first.first;
    if (Clock::now() < when) {
      // Wakes early when an earlier timer is scheduled or one is cancelled.
      cv_.wait_until(lock, stop, when, [&]() TOVRIN_REQUIRES(mu_) {
        return due_.empty() || due_.begin()->first.first < when;
      });
      continue;
    }
    auto fn = std::move(first->second);
    when_.erase(first->first.second);
    due_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace tovrin::base
