// What a loop shares with its timers' callbacks, which may outlive it for a moment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "base/loop.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/timers.h"

namespace tovrin::base {

struct Loop::State : std::enable_shared_from_this<Loop::State> {
  explicit State(Time time) : manual(time == Time::Manual) {
    if (!manual) timers.emplace();
  }

  const bool manual;
  std::atomic<std::thread::id> owner{std::this_thread::get_id()};
  Signal done;

  mutable Mutex mu;
  // Wakes the loop for posted work and a Call's caller for its end; both end at Stop.
  std::condition_variable_any cv;
  std::deque<Func> queue TOVRIN_GUARDED_BY(mu);
  bool stopped TOVRIN_GUARDED_BY(mu) = false;

  // Steady time: one thread for every timer, whose callbacks post here.
  std::optional<base::Timers> timers;
  // Manual time: by the order they were set, which breaks ties between equal due times.
  struct ManualTimer {
    Clock::time_point due;
    Duration period{};  // zero for a one-shot timer
    Func f;
  };
  std::map<std::uint64_t, ManualTimer> manualTimers TOVRIN_GUARDED_BY(mu);
  std::uint64_t nextTimer TOVRIN_GUARDED_BY(mu) = 0;
  Clock::time_point now TOVRIN_GUARDED_BY(mu) = Clock::time_point() + std::chrono::hours(1000);

  void post(Func f) {
    {
      MutexLock lock(mu);
      if (stopped) return;
      queue.push_back(std::move(f));
    }
    cv.notify_all();
  }
  void claim() { owner.store(std::this_thread::get_id()); }
  // Manual time: adds a timer; the returned function removes it.
  Func scheduleManual(ManualTimer timer);
};

}  // namespace tovrin::base
