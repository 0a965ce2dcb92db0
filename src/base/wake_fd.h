// A descriptor that a thread waiting in poll watches beside its own, so that another thread,
// or a stop request, can wake it: Signal makes it readable until the waiting thread drains it.
#pragma once

#include <stop_token>

#include "base/unique_fd.h"

namespace tovrin::base {

class WakeFd {
 public:
  // Check Valid: the process may be out of descriptors.
  WakeFd();

  bool Valid() const { return fd_.Valid(); }
  int Get() const { return fd_.Get(); }
  // Safe from any thread and from a stop callback; never waits.
  void Signal() const;
  // Takes the wake-ups that came so far; never waits.
  void Drain() const;

 private:
  UniqueFd fd_;
};

// Signals the descriptor when stop is requested, for as long as it lives.
class WakeOnStop {
 public:
  WakeOnStop(std::stop_token stop, const WakeFd& wake)
      : callback_(std::move(stop), Signaler{&wake}) {}

 private:
  struct Signaler {
    const WakeFd* wake;
    void operator()() const { wake->Signal(); }
  };
  std::stop_callback<Signaler> callback_;
};

}  // namespace tovrin::base
