// The event loop: state that belongs to a loop changes only in functions posted to it, which
// run one at a time on the loop's thread in the order they were posted. Timers post too.
// Time is the steady clock, or for tests a clock the test moves itself (Time::Manual): then
// the test's thread stands in for the loop's and runs what was posted when it chooses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/thread_check.h"

namespace tovrin::base {

class Loop {
 public:
  using Func = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  enum class Time { Steady, Manual };

  explicit Loop(Time time = Time::Steady);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Safe from any thread and never waits. After Stop the function never runs.
  void Post(Func f);
  // Posts and waits until it ran (true) or the loop stopped first (false).
  // Only for threads other than the loop's, which would wait for itself.
  bool Call(Func f);
  // Runs f on the loop after d. The returned cancel function, called on the loop
  // thread, guarantees f does not run even if its timer already fired.
  Func After(Duration d, Func f);
  // Runs f on the loop every d until the returned stop function is called (idempotent, any
  // thread) or the loop stops. A tick already posted still runs.
  Func Every(Duration d, Func f);
  // The time that After and Every count in.
  Clock::time_point Now() const;

  // Runs posted functions on the calling thread, which becomes the loop's, until Stop;
  // functions posted before Run wait for it.
  void Run();
  // Safe from any thread; the rest of a running batch is dropped.
  void Stop();
  bool Stopped() const;
  // Waits (from another thread) until the loop has stopped.
  void WaitStopped() const;

  // The calling thread is the loop's: the one in Run, the one that drives the loop with
  // the functions below, or, before either, the one that made it.
  bool OnLoop() const;

  // Driving the loop from a test's thread, which becomes the loop's.
  // Runs posted functions until the condition holds (false after 10 real seconds).
  template <typename F>
  bool RunUntil(F condition) {
    while (!condition()) {
      if (!runOne(/*wait=*/true)) return condition();
    }
    return true;
  }
  // Runs what has been posted so far, and what that posts, without waiting for more.
  void RunPending();
  // Waits until something has been posted, without running it (false after 10 s).
  bool WaitPosted();
  // Manual time only: moves the clock, running the timers that come due on the way, each
  // at its own time and in time order.
  void Advance(Duration d);
  // Manual time only: timers not yet fired nor cancelled.
  std::size_t Timers() const;

 private:
  struct State;
  // Runs one posted function, waiting up to 10 s for one when asked; false when none came.
  bool runOne(bool wait);

  std::shared_ptr<State> state_;
};

}  // namespace tovrin::base

// Marks code that touches state only the loop may touch: in debug and sanitizer builds it
// ends the program with the place when another thread gets there.
#define TOVRIN_ASSERT_ON_LOOP(loop) TOVRIN_THREAD_CHECK((loop).OnLoop(), "not on the loop")
