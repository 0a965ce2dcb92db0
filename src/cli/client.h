// The command-line client: everything but "run" talks to the running agent.
#pragma once

#include "cli/command.h"
#include "env/env.h"

namespace tovrin::cli {

// Sends the command to the agent and prints the outcome. Returns the exit status.
int RunClient(const env::Environment& e, const ClientCommand& command);

// No command: opens the window program. Returns the exit status.
int OpenWindow(const env::Environment& e);

}  // namespace tovrin::cli
