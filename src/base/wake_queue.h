// A queue with room for one pending wake-up. Notify never waits: when a wake-up
// is already pending it does nothing, so many notifications make one wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "base/mutex.h"

namespace tovrin::base {

class WakeQueue {
 public:
  void Notify();
  // Takes the pending wake-up, waiting for one. False when the queue was closed
  // (or the stop requested) before a wake-up could be taken.
  bool Wait(std::stop_token stop = {});
  // Like Wait, but also false when the timeout passes.
  bool WaitFor(std::chrono::nanoseconds timeout, std::stop_token stop = {});
  // Takes a pending wake-up without waiting.
  bool TryTake();
  // Ends all waiting, now and later.
  void Close();

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ TOVRIN_GUARDED_BY(mu_) = false;
  bool closed_ TOVRIN_GUARDED_BY(mu_) = false;
};

}  // namespace tovrin::base
