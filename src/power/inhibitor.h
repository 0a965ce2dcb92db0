// A lock of logind's: open while this holds its descriptor, released when it closes.
#pragma once

#include "base/unique_fd.h"

namespace tovrin::power {

class Inhibitor {
 public:
  Inhibitor() = default;
  // Takes ownership of the descriptor.
  explicit Inhibitor(int fd) : fd_(fd) {}

  bool Held() const { return fd_.Valid(); }
  explicit operator bool() const { return Held(); }
  void Release() { fd_.Reset(); }

 private:
  base::UniqueFd fd_;
};

}  // namespace tovrin::power
