// A fixed set of threads that run one job at a time, split by index, for work that
// repeats on every video frame: starting threads per frame would allocate each time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tovrin::base {

class WorkerPool {
 public:
  // Runs up to `workers` parts at once: the caller's thread plus workers - 1 threads.
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Size() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls job(i) for every i in [0, Size()) and returns when all calls have returned;
  // part 0 runs on the calling thread. One Run at a time. Never allocates.
  template <typename F>
  void Run(F& job) {
    run(&job, [](void* f, int i) { (*static_cast<F*>(f))(i); });
  }

  // min(processors, limit), at least 1.
  static int Processors(int limit);

 private:
  void run(void* job, void (*call)(void*, int));
  void serve(int part);

  Mutex mu_;
  std::condition_variable_any start_, finished_;
  std::uint64_t generation_ TOVRIN_GUARDED_BY(mu_) = 0;
  int pending_ TOVRIN_GUARDED_BY(mu_) = 0;
  bool quit_ TOVRIN_GUARDED_BY(mu_) = false;
  void* job_ TOVRIN_GUARDED_BY(mu_) = nullptr;
  void (*call_)(void*, int) TOVRIN_GUARDED_BY(mu_) = nullptr;
  std::vector<std::thread> threads_;
};

}  // namespace tovrin::base
