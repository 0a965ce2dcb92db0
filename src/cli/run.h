#pragma once

#include <string>
#include <vector>

#include "env/env.h"

namespace tovrin::cli {

// "run": the agent in this process, until it is told to quit. Returns the exit status.
int RunAgent(const env::Environment& e, const std::vector<std::string>& args);

}  // namespace tovrin::cli
