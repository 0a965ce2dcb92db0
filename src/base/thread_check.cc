#include "base/thread_check.h"

#include <cstdlib>

#include "base/log.h"

namespace tovrin::base {

void ThreadCheckFailed(const char* what, const char* file, int line) {
  Logf("{}:{}: {}", file, line, what);
  std::abort();
}

}  // namespace tovrin::base
