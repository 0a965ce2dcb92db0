#include "base/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace tovrin::base {

WorkerPool::WorkerPool(int workers) {
  for (int part = 1; part < workers; part++) {
    try {
      threads_.emplace_back([this, part] { serve(part); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer parts
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    quit_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

int WorkerPool::Processors(int limit) {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, std::max(limit, 1));
}

void WorkerPool::run(void* job, void (*call)(void*, int)) {
  if (!threads_.empty()) {
    {
      MutexLock lock(mu_);
      job_ = job;
      call_ = call;
      pending_ = static_cast<int>(threads_.size());
      generation_++;
    }
    start_.notify_all();
  }
  call(job, 0);
  if (threads_.empty()) return;
  MutexLock lock(mu_);
  finished_.wait(lock, [this]() TOVRIN_REQUIRES(mu_) { return pending_ == 0; });
}

void WorkerPool::serve(int part) {
  std::uint64_t seen = 0;
  MutexLock lock(mu_);
  for (;;) {
    start_.wait(lock, [&]() TOVRIN_REQUIRES(mu_) { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    void* job = job_;
    auto call = call_;
    lock.unlock();
    call(job, part);
    lock.lock();
    if (--pending_ == 0) finished_.notify_one();
  }
}

}  // namespace tovrin::base
