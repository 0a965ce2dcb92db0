// Opens the window program for the status icon, each launch on a thread of its own.
#pragma once

#include <string>

#include "base/task_group.h"
#include "env/env.h"

namespace tovrin::cli {

class WindowLauncher {
 public:
  explicit WindowLauncher(env::Environment e) : env_(std::move(e)) {}
  // Runs the window program on `display` (when known) and waits for it; a failure is
  // logged with what the program said.
  void Open(const std::string& display);

 private:
  env::Environment env_;
  base::TaskGroup launches_;  // joined when the agent ends
};

}  // namespace tovrin::cli
