// Waits for the exit of child processes whose outcome nobody needs, so that none of
// them stays behind as a zombie.
#pragma once

#include <sys/types.h>

#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"

namespace tovrin::agent {

class Reaper {
 public:
  Reaper();
  // Stops and joins the waiting thread. Children still running are left alone: they
  // go on, and once this process is gone the system collects them.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes over waiting for a child of this process.
  base::Status Watch(pid_t pid);

  // The one for this process, joined when the process exits normally.
  static Reaper& Process();

 private:
  struct Watched {
    pid_t pid;
    base::UniqueFd fd;  // a pidfd: readable once the child has exited
  };

  void run(std::stop_token stop);

  base::WakeFd wake_;  // a new child, or stop
  base::Mutex mu_;
  std::vector<Watched> added_ TOVRIN_GUARDED_BY(mu_);  // handed to the thread on the next wake
  std::jthread thread_;
};

}  // namespace tovrin::agent
