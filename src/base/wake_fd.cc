#include "base/wake_fd.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace tovrin::base {

// Non-blocking both ways: a full counter means a wake-up is pending already, and an empty one
// means there is nothing to take.
WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::Signal() const {
  if (!fd_) return;
  std::uint64_t one = 1;
  while (::write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeFd::Drain() const {
  if (!fd_) return;
  std::uint64_t count;
  while (::read(fd_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace tovrin::base
