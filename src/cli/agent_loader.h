// Starts the whole program that the installed one carries, for "run" (see CMakeLists.txt).
#pragma once

#include <string>
#include <vector>

#include "env/env.h"

namespace tovrin::cli {

// Replaces this process with the carried program running "run" with `args`. Returns only
// when that fails: 1, with a message on stderr.
int RunCarriedAgent(const env::Environment& e, const std::vector<std::string>& args);

}  // namespace tovrin::cli
