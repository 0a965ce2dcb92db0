// Opening a web page in the user's browser, and finding programs on the search path.
#pragma once

#include <string>
#include <string_view>

namespace tovrin::agent {

// Starts "xdg-open url" and returns at once; the program's exit is collected by the
// process reaper. A non-empty display replaces DISPLAY in the program's environment.
// A start failure is logged.
void openURL(const std::string& url, const std::string& display);

// True when name is an executable file on the search path (or, holding a slash, is one).
bool lookPath(std::string_view name);

}  // namespace tovrin::agent
