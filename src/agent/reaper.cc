#include "agent/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "base/log.h"

namespace tovrin::agent {
namespace {

void wakeUp(int fd) {
  std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

Reaper::Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) base::Logf("reaper: {}", base::SystemError("eventfd"));
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Reaper::~Reaper() {
  thread_.request_stop();
  if (wake_ >= 0) wakeUp(wake_);
  thread_.join();
  for (const Watched& w : added_) ::close(w.fd);
  if (wake_ >= 0) ::close(wake_);
}

Reaper& Reaper::Process() {
  static Reaper reaper;
  return reaper;
}

base::Status Reaper::Watch(pid_t pid) {
  if (wake_ < 0) return base::Error("reaper not running");
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::SystemError(fmt::format("pidfd_open {}", pid));
  {
    std::lock_guard lock(mu_);
    added_.push_back({pid, fd});
  }
  wakeUp(wake_);
  return {};
}

void Reaper::run(std::stop_token stop) {
  if (wake_ < 0) return;
  std::vector<Watched> children;
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    for (const Watched& c : children) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      base::Logf("reaper: {}", base::SystemError("poll"));
      break;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count;
      while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      children.insert(children.end(), added_.begin(), added_.end());
      added_.clear();
    }
    // fds[i + 1] belongs to children[i] for the children polled this round; new ones
    // were appended after them.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      ::waitpid(children[i - 1].pid, nullptr, 0);  // the outcome is of no interest
      ::close(children[i - 1].fd);
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
  // Unfinished children are not waited for; their descriptors just close.
  for (const Watched& c : children) ::close(c.fd);
}

}  // namespace tovrin::agent
