#pragma once

#include <string>
#include <vector>

#include "env/env.h"

namespace tovrin::cli {

// Runs the agent with what followed "run"; returns the exit status.
using RunFunc = int (*)(const env::Environment& e, const std::vector<std::string>& args);

// The whole program: dispatches on the first argument, with `run` for "run". Returns the
// exit status.
int Main(const env::Environment& e, const std::vector<std::string>& args, RunFunc run);

}  // namespace tovrin::cli
