#include "agent/reaper.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "base/files.h"
#include "base/log.h"

namespace tovrin::agent {
namespace {}  // namespace

Reaper::Reaper() {
  if (!wake_.Valid()) base::Logf("reaper: {}", base::SystemError("eventfd"));
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Reaper::~Reaper() {
  thread_.request_stop();
  wake_.Signal();
  thread_.join();
}

Reaper& Reaper::Process() {
  static Reaper reaper;
  return reaper;
}

base::Status Reaper::Watch(pid_t pid) {
  if (!wake_.Valid()) return base::Error("reaper not running");
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return base::SystemError(fmt::format("pidfd_open {}", pid));
  {
    base::MutexLock lock(mu_);
    added_.push_back({pid, std::move(fd)});
  }
  wake_.Signal();
  return {};
}

void Reaper::run(std::stop_token stop) {
  if (!wake_.Valid()) return;
  std::vector<Watched> children;
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
    for (const Watched& c : children) fds.push_back({c.fd.Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      base::Logf("reaper: {}", base::SystemError("poll"));
      break;
    }
    if (fds[0].revents != 0) {
      wake_.Drain();
      base::MutexLock lock(mu_);
      children.insert(children.end(), std::make_move_iterator(added_.begin()),
                      std::make_move_iterator(added_.end()));
      added_.clear();
    }
    // fds[i + 1] belongs to children[i] for the children polled this round; new ones
    // were appended after them.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      ::waitpid(children[i - 1].pid, nullptr, 0);  // the outcome is of no interest
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
  // Unfinished children are not waited for; their descriptors just close with the vector.
}

}  // namespace tovrin::agent
