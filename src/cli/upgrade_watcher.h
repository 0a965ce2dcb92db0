#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/model.h"
#include "base/loop.h"

namespace tovrin::cli {

// Watches for a newly installed program file replacing the running one and, when
// the agent is not busy, shuts down and replaces this process with the new program.
// Returns the watcher's stop function, or nothing when the program file is unknown.
base::Loop::Func StartUpgradeWatcher(base::Loop& loop, agent::Model& model,
                                     std::vector<std::string> runArgs,
                                     std::function<void()> release);

}  // namespace tovrin::cli
