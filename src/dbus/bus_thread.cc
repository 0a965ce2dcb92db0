#include "dbus/bus_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/log.h"

namespace tovrin::dbus {

BusThread::BusThread(std::unique_ptr<sdbus::IConnection> bus, std::string what)
    : bus_(std::move(bus)), what_(std::move(what)), wakeFd_(::eventfd(0, EFD_CLOEXEC)) {}

BusThread::~BusThread() { Stop(); }

void BusThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake();
  thread_.join();
}

void BusThread::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void BusThread::Run(std::function<void()> f) {
  {
    base::MutexLock lock(mu_);
    work_.push_back(std::move(f));
  }
  wake();
}

void BusThread::wake() {
  std::uint64_t one = 1;
  if (wakeFd_) [[maybe_unused]]
    auto n = ::write(wakeFd_.Get(), &one, sizeof one);
}

void BusThread::serve(std::stop_token stop) {
  try {
    while (!stop.stop_requested()) {
      std::vector<std::function<void()>> work;
      {
        base::MutexLock lock(mu_);
        work.swap(work_);
      }
      for (auto& f : work) f();
      if (bus_->processPendingRequest()) continue;
      auto poll = bus_->getEventLoopPollData();
      pollfd fds[2] = {{poll.fd, poll.events, 0}, {wakeFd_.Get(), POLLIN, 0}};
      if (::poll(fds, wakeFd_ ? 2 : 1, poll.getPollTimeout()) < 0 && errno != EINTR) {
        base::Logf("{}: poll: {}", what_, std::strerror(errno));
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wakeFd_.Get(), &count, sizeof count);
      }
    }
  } catch (const sdbus::Error& err) {
    base::Logf("{}: {}", what_, err.what());
  }
  base::MutexLock lock(mu_);
  work_.clear();
}

}  // namespace tovrin::dbus
