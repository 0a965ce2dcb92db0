// Background tasks owned by one object: each runs on a thread of its own, and all
// are asked to stop and joined when the group goes. Finished ones are joined as new
// ones start, so a long-lived owner does not collect threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/mutex.h"

namespace tovrin::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The task's stop token is raised when the group stops.
  void Spawn(std::function<void(std::stop_token)> task) {
    std::list<Task> finished;
    MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (*it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([task = std::move(task), done](std::stop_token st) {
                            task(st);
                            done->store(true);
                          })});
    // `finished` joins here; those threads have already returned from their task.
  }

  // Asks every task to stop and waits for all of them.
  void StopAll() {
    std::list<Task> tasks;
    {
      MutexLock lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  Mutex mu_;
  std::list<Task> tasks_ TOVRIN_GUARDED_BY(mu_);
};

}  // namespace tovrin::base
