// The command-line client's side of the control socket: everything but "run" talks
// to the running agent through these. Every failure ends the program with its
// message on standard error and status 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/control_protocol.h"
#include "env/env.h"

namespace tovrin::cli {

// Makes sure an agent answers, starting one in the background if needed.
void EnsureRunning(const env::Environment& e);
// Sends one request and returns the agent's answer; an error answer is a failure.
agent::Response Request(const env::Environment& e, const agent::Request& request, bool ensure);
// Follows the status stream until the callback returns true.
void Watch(const env::Environment& e, const std::function<bool(const agent::Status&)>& callback);
// Prints the status report, first waiting for background work the answer shows.
void WaitForWork(const env::Environment& e, const agent::Response& answer);
void PrintStatus(const env::Environment& e, const agent::Status& s);
// Yes without asking when standard input is not a terminal.
bool Confirm(const std::string& question);

// The window program's command line; the status icon uses it too.
std::vector<std::string> WindowCommand(const env::Environment& e);
// No command: opens the window program. Returns the exit status.
int OpenWindow(const env::Environment& e);

}  // namespace tovrin::cli
