#include "dbus/bus_thread.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace tovrin::dbus {

BusThread::BusThread(std::unique_ptr<sdbus::IConnection> bus, std::string what)
    : bus_(std::move(bus)), what_(std::move(what)) {}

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

void BusThread::wake() { wakeFd_.Signal(); }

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
      if (::poll(fds, wakeFd_.Valid() ? 2 : 1, poll.getPollTimeout()) < 0 && errno != EINTR) {
        base::Logf("{}: poll: {}", what_, std::strerror(errno));
        break;
      }
      if (fds[1].revents & POLLIN) wakeFd_.Drain();
    }
  } catch (const sdbus::Error& err) {
    base::Logf("{}: {}", what_, err.what());
  }
  base::MutexLock lock(mu_);
  work_.clear();
}

}  // namespace tovrin::dbus
