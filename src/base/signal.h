// A signal raised once that stays raised: waiters wake when it is raised, later
// waits return at once. Raising it again does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "base/mutex.h"

namespace tovrin::base {

class Signal {
 public:
  void Raise();
  bool Raised() const;

  void Wait() const;
  // False when the time ran out first.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // False when the stop was requested first.
  bool Wait(std::stop_token stop) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool raised_ TOVRIN_GUARDED_BY(mu_) = false;
};

}  // namespace tovrin::base
