#pragma once

#include <string>

#include "env/env.h"

namespace tovrin::cli {

// "add [NAME] [--server URL]": starts the addition (to the server in use, or to the one
// named, an origin), shows the approval code, asks whether to allow the approving account,
// and follows the agent until the computer is added, the addition ends, or the user
// interrupts it (status 130). Never returns.
[[noreturn]] void AddFlow(const env::Environment& e, const std::string& name,
                          const std::string& server);

}  // namespace tovrin::cli
