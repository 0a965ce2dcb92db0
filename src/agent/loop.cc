#include "agent/loop.h"

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "base/signal.h"
#include "base/timers.h"
#include "base/wake_queue.h"

namespace tovrin::agent {

struct Loop::State {
  std::mutex mu;
  std::vector<Func> queue;
  base::WakeQueue wake;
  std::once_flag once;
  base::Signal done;
  // Completion signals of Calls in progress, raised by Stop; guarded by mu.
  std::set<std::shared_ptr<base::Signal>> calls;
  base::Timers timers;

  void post(Func f) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(f));
    }
    wake.Notify();
  }
};

Loop::Loop() : state_(std::make_shared<State>()) {}

Loop::~Loop() {
  Stop();
  // Stopped here, while this loop still holds the state: a timer callback may hold it
  // too for a moment, and must not be the one to destroy it.
  state_->timers.Stop();
}

void Loop::Run() {
  State& s = *state_;
  std::vector<Func> batch;
  while (s.wake.Wait()) {
    for (;;) {
      {
        std::lock_guard lock(s.mu);
        batch.swap(s.queue);
      }
      if (batch.empty()) break;
      for (auto& f : batch) {
        if (s.done.Raised()) return;
        f();
      }
      batch.clear();
    }
  }
}

void Loop::Stop() {
  State& s = *state_;
  std::call_once(s.once, [&] {
    s.done.Raise();
    s.wake.Close();
    std::lock_guard lock(s.mu);
    for (auto& call : s.calls) call->Raise();
  });
}

bool Loop::Stopped() const { return state_->done.Raised(); }

void Loop::Post(Func f) { state_->post(std::move(f)); }

bool Loop::Call(Func f) {
  State& s = *state_;
  auto finished = std::make_shared<base::Signal>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(s.mu);
    if (s.done.Raised()) return false;
    s.calls.insert(finished);
  }
  s.post([f = std::move(f), finished, ran] {
    f();
    ran->store(true);
    finished->Raise();
  });
  finished->Wait();
  std::lock_guard lock(s.mu);
  s.calls.erase(finished);
  return ran->load();
}

Loop::Func Loop::After(Duration d, Func f) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<State> weak = state_;
  auto id = state_->timers.Schedule(std::chrono::steady_clock::now() + d,
                                    [weak, cancelled, f = std::move(f)]() mutable {
                                      if (auto s = weak.lock()) {
                                        s->post([cancelled, f = std::move(f)] {
                                          if (!cancelled->load()) f();
                                        });
                                      }
                                    });
  return [weak, cancelled, id] {
    if (cancelled->exchange(true)) return;
    if (auto s = weak.lock()) s->timers.Cancel(id);
  };
}

namespace {

// One periodic ticker: re-armed on the shared timer thread after each tick.
struct Ticker : std::enable_shared_from_this<Ticker> {
  std::mutex mu;
  bool stopped = false;
  base::Timers::Id id = 0;
  base::Timers::Clock::time_point next;
  Loop::Duration period;
  Loop::Func f;
};

}  // namespace

Loop::Func Loop::Every(Duration d, Func f) {
  auto ticker = std::make_shared<Ticker>();
  ticker->period = d <= Duration::zero() ? Duration(1) : d;
  ticker->f = std::move(f);
  std::weak_ptr<State> weak = state_;

  // Each tick posts f and schedules the next one; ticks missed while the
  // timer thread was late are dropped, not bunched.
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [weak, ticker, armWeak = std::weak_ptr<std::function<void()>>(arm)] {
    auto s = weak.lock();
    auto rearm = armWeak.lock();
    if (!s || !rearm) return;
    std::lock_guard lock(ticker->mu);
    if (ticker->stopped || s->done.Raised()) return;
    s->post(ticker->f);
    auto now = base::Timers::Clock::now();
    ticker->next += ticker->period;
    if (ticker->next <= now) ticker->next = now + ticker->period;
    ticker->id = s->timers.Schedule(ticker->next, [rearm] { (*rearm)(); });
  };
  {
    std::lock_guard lock(ticker->mu);
    ticker->next = base::Timers::Clock::now() + ticker->period;
    ticker->id = state_->timers.Schedule(ticker->next, [arm] { (*arm)(); });
  }
  return [weak, ticker] {
    std::lock_guard lock(ticker->mu);
    if (ticker->stopped) return;
    ticker->stopped = true;
    if (auto s = weak.lock()) s->timers.Cancel(ticker->id);
  };
}

void Loop::WaitStopped() const { state_->done.Wait(); }

}  // namespace tovrin::agent
