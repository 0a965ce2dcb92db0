// Compiled once per program, with TOVRIN_DEPLOYMENT_SETTING naming its deployment.
#include <cstdlib>

#include "env/env.h"

namespace tovrin::env {

Environment Current() {
  return ForDeployment(TOVRIN_DEPLOYMENT_SETTING,
                       [](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace tovrin::env
