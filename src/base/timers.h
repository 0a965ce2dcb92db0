// One thread that runs many one-shot timers, so that timers cost no thread each.
// Callbacks run on that thread and must be short (typically: post to a loop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace tovrin::base {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  Timers();
  ~Timers();  // Stop()
  // Ends the thread, waiting for a callback that runs; timers not yet due never run.
  // Idempotent. The owner calls it while everything the callbacks use is alive.
  void Stop();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  Id Schedule(Clock::time_point when, std::function<void()> fn);
  // Removes a timer that has not fired; does nothing otherwise.
  void Cancel(Id id);

 private:
  void run(std::stop_token stop);

  Mutex mu_;
  std::condition_variable_any cv_;
  // Ordered by due time, then by id so equal times fire in scheduling order.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_ TOVRIN_GUARDED_BY(mu_);
  std::map<Id, Clock::time_point> when_ TOVRIN_GUARDED_BY(mu_);
  Id next_ TOVRIN_GUARDED_BY(mu_) = 1;
  std::jthread thread_;
};

}  // namespace tovrin::base
