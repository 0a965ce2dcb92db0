// logind on the system bus: its Inhibit call, and its PrepareForSleep signal read on
// a thread of its own. Two connections, so each is used by one thread only.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "power/inhibitor.h"

namespace tovrin::dbus {
class BusThread;
}

namespace tovrin::power {

// The argument of a PrepareForSleep signal: none unless it carries exactly one, and
// one that is not a boolean counts as false.
std::optional<bool> PrepareForSleepArgument(sdbus::Message& signal);

class Logind {
 public:
  // Connects to the system bus.
  static base::Result<std::unique_ptr<Logind>> Connect();
  ~Logind();
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  // Adds the match rule on a second connection and starts reading: onPrepare gets
  // each signal's argument, on the reader's thread.
  base::Status WatchSleep(std::function<void(bool)> onPrepare);
  // Waits for logind's answer.
  base::Result<Inhibitor> Inhibit(const std::string& what, const std::string& why,
                                  const std::string& mode);

 private:
  explicit Logind(std::unique_ptr<sdbus::IConnection> calls);

  std::unique_ptr<sdbus::IConnection> calls_;
  std::unique_ptr<dbus::BusThread> reader_;
  sdbus::Slot match_;  // goes before reader_'s connection
};

}  // namespace tovrin::power
