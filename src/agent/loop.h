// The agent's event loop: every change to agent state runs as a function posted
// here, one at a time, on the thread that called Run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tovrin::agent {

class Loop {
 public:
  using Func = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;

  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs posted functions until Stop; functions posted before Run wait for it.
  void Run();
  // Safe from any thread; the rest of a running batch is dropped.
  void Stop();
  bool Stopped() const;

  // Safe from any thread and never waits. After Stop the function never runs.
  void Post(Func f);
  // Posts and waits until it ran (true) or the loop stopped first (false).
  // Only for threads other than the loop's, which would wait for itself.
  bool Call(Func f);
  // Runs f on the loop after d. The returned cancel function, called on the loop
  // thread, guarantees f does not run even if its timer already fired.
  Func After(Duration d, Func f);
  // Posts f every d until the returned stop function is called (idempotent, any
  // thread) or the loop stops. A tick already posted still runs.
  Func Every(Duration d, Func f);

  // Waits (from another thread) until the loop has stopped.
  void WaitStopped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovrin::agent
