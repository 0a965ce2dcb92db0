#include "power/inhibitor.h"

#include <unistd.h>

namespace tovrin::power {

void Inhibitor::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace tovrin::power
