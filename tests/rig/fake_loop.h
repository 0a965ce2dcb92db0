// The loop with time under the test's control: functions posted from any thread wait
// until the test runs them on its own thread, and timers fire only when the test
// moves the clock. A test stands in for the loop's thread while it uses one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "agent/loop.h"

namespace tovrin::rig {

class FakeLoop final : public agent::LoopPort {
 public:
  FakeLoop() = default;
  ~FakeLoop() override;
  FakeLoop(const FakeLoop&) = delete;
  FakeLoop& operator=(const FakeLoop&) = delete;

  void Post(Func f) override;
  // Waits until the test's thread ran f; returns false if this loop goes first.
  bool Call(Func f) override;
  Func After(Duration d, Func f) override;
  Func Every(Duration d, Func f) override;
  Clock::time_point Now() const override;

  // Timers not yet fired nor cancelled.
  std::size_t Timers() const;

  // Runs posted functions until the condition holds (false after 10 real seconds).
  template <typename F>
  bool RunUntil(F condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (!runOne(end)) return condition();
    }
    return true;
  }
  // Runs what has been posted so far, and what that posts, without waiting for more.
  void RunPending();
  // Waits until something has been posted, without running it (false after 10 s).
  bool WaitPosted();
  // Moves the clock, firing the timers that come due on the way, each at its own
  // time and in time order.
  void Advance(Duration d);

 private:
  struct Timer {
    Clock::time_point due;
    Duration period{};  // zero for a one-shot timer
    Func f;
  };

  // Runs one posted function, waiting for one until `end`; false when none came.
  bool runOne(std::chrono::steady_clock::time_point end);
  Func schedule(Timer timer);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Func> posted_;
  int calling_ = 0;  // Calls waiting
  bool gone_ = false;
  // By the order they were set, which breaks ties between equal due times.
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t nextTimer_ = 0;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
};

}  // namespace tovrin::rig
