// The loop's timers: on the shared timer thread in steady time, where each posts its
// function; run by Advance in manual time.
#include <memory>

#include "base/loop.h"
#include "base/loop_state.h"

namespace tovrin::base {
namespace {

// One periodic ticker in steady time: re-armed on the timer thread after each tick.
struct Ticker {
  Mutex mu;
  bool stopped TOVRIN_GUARDED_BY(mu) = false;
  Timers::Id id TOVRIN_GUARDED_BY(mu) = 0;
  Timers::Clock::time_point next TOVRIN_GUARDED_BY(mu);
  Loop::Duration period;
  Loop::Func f;
};

Loop::Duration positive(Loop::Duration d) {
  return d <= Loop::Duration::zero() ? Loop::Duration(1) : d;
}

}  // namespace

Loop::Func Loop::State::scheduleManual(ManualTimer timer) {
  MutexLock lock(mu);
  const std::uint64_t id = nextTimer++;
  manualTimers.emplace(id, std::move(timer));
  return [weak = std::weak_ptr<State>(shared_from_this()), id] {
    if (auto s = weak.lock()) {
      MutexLock lock(s->mu);
      s->manualTimers.erase(id);
    }
  };
}

Loop::Func Loop::After(Duration d, Func f) {
  if (state_->manual) return state_->scheduleManual({Now() + d, Duration::zero(), std::move(f)});
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<State> weak = state_;
  auto id =
      state_->timers->Schedule(Clock::now() + d, [weak, cancelled, f = std::move(f)]() mutable {
        if (auto s = weak.lock()) {
          s->post([cancelled, f = std::move(f)] {
            if (!cancelled->load()) f();
          });
        }
      });
  return [weak, cancelled, id] {
    if (cancelled->exchange(true)) return;
    if (auto s = weak.lock()) s->timers->Cancel(id);
  };
}

Loop::Func Loop::Every(Duration d, Func f) {
  if (state_->manual) {
    const Duration period = positive(d);
    return state_->scheduleManual({Now() + period, period, std::move(f)});
  }
  auto ticker = std::make_shared<Ticker>();
  ticker->period = positive(d);
  ticker->f = std::move(f);
  std::weak_ptr<State> weak = state_;

  // Each tick posts f and schedules the next one; ticks missed while the
  // timer thread was late are dropped, not bunched.
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [weak, ticker, armWeak = std::weak_ptr<std::function<void()>>(arm)] {
    auto s = weak.lock();
    auto rearm = armWeak.lock();
    if (!s || !rearm) return;
    MutexLock lock(ticker->mu);
    if (ticker->stopped || s->done.Raised()) return;
    s->post(ticker->f);
    auto now = Clock::now();
    ticker->next += ticker->period;
    if (ticker->next <= now) ticker->next = now + ticker->period;
    ticker->id = s->timers->Schedule(ticker->next, [rearm] { (*rearm)(); });
  };
  {
    MutexLock lock(ticker->mu);
    ticker->next = Clock::now() + ticker->period;
    ticker->id = state_->timers->Schedule(ticker->next, [arm] { (*arm)(); });
  }
  return [weak, ticker] {
    MutexLock lock(ticker->mu);
    if (ticker->stopped) return;
    ticker->stopped = true;
    if (auto s = weak.lock()) s->timers->Cancel(ticker->id);
  };
}

void Loop::Advance(Duration d) {
  State& s = *state_;
  s.claim();
  MutexLock lock(s.mu);
  const Clock::time_point end = s.now + d;
  for (;;) {
    auto next = s.manualTimers.end();
    for (auto it = s.manualTimers.begin(); it != s.manualTimers.end(); ++it) {
      if (it->second.due <= end &&
          (next == s.manualTimers.end() || it->second.due < next->second.due)) {
        next = it;
      }
    }
    if (next == s.manualTimers.end()) break;
    s.now = next->second.due;
    Func f;
    if (next->second.period > Duration::zero()) {
      f = next->second.f;
      next->second.due += next->second.period;
    } else {
      f = std::move(next->second.f);
      s.manualTimers.erase(next);
    }
    lock.unlock();
    f();
    lock.lock();
  }
  s.now = end;
}

std::size_t Loop::Timers() const {
  MutexLock lock(state_->mu);
  return state_->manualTimers.size();
}

}  // namespace tovrin::base
