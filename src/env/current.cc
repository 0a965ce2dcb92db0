// Compiled once per program, with TOVRIN_DEPLOYMENT_SETTING naming its deployment.
#include <cstdlib>

#include "env/env.h"

namespace tovrin::env {

Environment Current() {
  Environment e = ForDeployment(TOVRIN_DEPLOYMENT_SETTING,
                                [](const char* name) -> const char* { return std::getenv(name); });
  // Packaged installs: the owner names the server once for every user of the computer.
  e.ServerFile = "/etc/" + e.dir + "/server";
  return e;
}

}  // namespace tovrin::env
