// The agent's event loop: every change to agent state runs as a function posted
// here, one at a time, on the thread that called Run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tovrin::agent {

// What code on the loop uses of it: posting, timers and the clock the timers run on.
// The model takes this, so that its tests can run it on a clock they move themselves.
class LoopPort {
 public:
  using Func = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  virtual ~LoopPort() = default;

  // Safe from any thread and never waits. After Stop the function never runs.
  virtual void Post(Func f) = 0;
  // Posts and waits until it ran (true) or the loop stopped first (false).
  // Only for threads other than the loop's, which would wait for itself.
  virtual bool Call(Func f) = 0;
  // Runs f on the loop after d. The returned cancel function, called on the loop
  // thread, guarantees f does not run even if its timer already fired.
  virtual Func After(Duration d, Func f) = 0;
  // Posts f every d until the returned stop function is called (idempotent, any
  // thread) or the loop stops. A tick already posted still runs.
  virtual Func Every(Duration d, Func f) = 0;
  // The time that After and Every count in.
  virtual Clock::time_point Now() const = 0;
};

class Loop final : public LoopPort {
 public:
  Loop();
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs posted functions until Stop; functions posted before Run wait for it.
  void Run();
  // Safe from any thread; the rest of a running batch is dropped.
  void Stop();
  bool Stopped() const;

  void Post(Func f) override;
  bool Call(Func f) override;
  Func After(Duration d, Func f) override;
  Func Every(Duration d, Func f) override;
  Clock::time_point Now() const override { return Clock::now(); }

  // Waits (from another thread) until the loop has stopped.
  void WaitStopped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::agent
