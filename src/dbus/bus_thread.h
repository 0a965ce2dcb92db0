// One thread that serves one D-Bus connection: it dispatches incoming messages
// (signals, method calls to objects we export) and runs work handed to it, so the
// connection is only ever touched by that thread. A connection that fails ends the
// thread with a log line instead of an exception.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/wake_fd.h"

namespace tovrin::dbus {

class BusThread {
 public:
  // `what` names the connection in the log line of a failure.
  BusThread(std::unique_ptr<sdbus::IConnection> bus, std::string what);
  // Stops and joins the thread, then closes the connection.
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // For setting up before Start; afterwards only from work run on the thread.
  sdbus::IConnection& Connection() { return *bus_; }
  void Start();
  // Runs f on the thread; dropped once the thread has ended.
  void Run(std::function<void()> f);
  // Ends the thread and waits for it; the connection stays open until destruction.
  void Stop();

 private:
  void serve(std::stop_token stop);
  void wake();

  std::unique_ptr<sdbus::IConnection> bus_;
  std::string what_;
  base::WakeFd wakeFd_;  // work queued, or stop
  base::Mutex mu_;
  std::vector<std::function<void()>> work_ TOVRIN_GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace tovrin::dbus
