// Opening a web page in the user's browser, and starting and finding programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovrin::agent {

// Starts "xdg-open url" and returns at once; the program's exit is collected by the
// process reaper. A non-empty display replaces DISPLAY in the program's environment.
// A start failure is logged.
void openURL(const std::string& url, const std::string& display);

// This process's environment, with DISPLAY replaced when display is not empty.
std::vector<std::string> childEnvironment(const std::string& display);

// True when name is an executable file on the search path (or, holding a slash, is one).
bool lookPath(std::string_view name);

}  // namespace tovrin::agent
