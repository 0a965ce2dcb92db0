#pragma once

#include <string>
#include <vector>

#include "env/env.h"

namespace tovrin::cli {

// The whole program: dispatches on the first argument. Returns the exit status.
int Main(const env::Environment& e, const std::vector<std::string>& args);

}  // namespace tovrin::cli
