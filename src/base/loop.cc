#include "base/loop.h"

#include <deque>
#include <thread>

#include "base/loop_state.h"

namespace tovrin::base {
namespace {

constexpr auto kDriveWait = std::chrono::seconds(10);

}  // namespace

Loop::Loop(Time time) : state_(std::make_shared<State>(time)) {}

Loop::~Loop() {
  Stop();
  // Stopped here, while this loop still holds the state: a timer callback may hold it
  // too for a moment, and must not be the one to destroy it.
  if (state_->timers) state_->timers->Stop();
}

void Loop::Post(Func f) { state_->post(std::move(f)); }

bool Loop::Call(Func f) {
  auto s = state_;  // the caller may outlive this object's destruction by a moment
  auto ran = std::make_shared<bool>(false);
  MutexLock lock(s->mu);
  if (s->stopped) return false;
  s->queue.push_back([s, ran, f = std::move(f)] {
    f();
    {
      MutexLock lock(s->mu);
      *ran = true;
    }
    s->cv.notify_all();
  });
  s->cv.notify_all();
  s->cv.wait(lock, [&]() TOVRIN_REQUIRES(s->mu) { return *ran || s->stopped; });
  return *ran;
}

Loop::Clock::time_point Loop::Now() const {
  if (!state_->manual) return Clock::now();
  MutexLock lock(state_->mu);
  return state_->now;
}

void Loop::Run() {
  State& s = *state_;
  s.claim();
  std::deque<Func> batch;
  for (;;) {
    {
      MutexLock lock(s.mu);
      s.cv.wait(lock, [&]() TOVRIN_REQUIRES(s.mu) { return s.stopped || !s.queue.empty(); });
      if (s.stopped) return;
      batch.swap(s.queue);
    }
    for (auto& f : batch) {
      if (s.done.Raised()) return;
      f();
    }
    batch.clear();
  }
}

void Loop::Stop() {
  State& s = *state_;
  std::deque<Func> dropped;
  {
    MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    dropped.swap(s.queue);
  }
  s.done.Raise();
  s.cv.notify_all();
  // `dropped` goes here, outside the lock: what the functions hold may post.
}

bool Loop::Stopped() const { return state_->done.Raised(); }

void Loop::WaitStopped() const { state_->done.Wait(); }

bool Loop::OnLoop() const { return state_->owner.load() == std::this_thread::get_id(); }

bool Loop::runOne(bool wait) {
  State& s = *state_;
  s.claim();
  Func f;
  {
    MutexLock lock(s.mu);
    auto ready = [&]() TOVRIN_REQUIRES(s.mu) { return s.stopped || !s.queue.empty(); };
    if (wait ? !s.cv.wait_for(lock, kDriveWait, ready) : !ready()) return false;
    if (s.queue.empty()) return false;
    f = std::move(s.queue.front());
    s.queue.pop_front();
  }
  f();
  return true;
}

void Loop::RunPending() {
  while (runOne(/*wait=*/false)) {
  }
}

bool Loop::WaitPosted() {
  State& s = *state_;
  MutexLock lock(s.mu);
  return s.cv.wait_for(lock, kDriveWait, [&]() TOVRIN_REQUIRES(s.mu) { return !s.queue.empty(); });
}

}  // namespace tovrin::base
