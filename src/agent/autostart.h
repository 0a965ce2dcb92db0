// The desktop autostart entry that starts the agent at sign-in ("open at login").
#pragma once

#include <string>

#include "base/error.h"
#include "env/env.h"

namespace tovrin::agent {

// The link naming the running program's executable.
inline constexpr const char* kSelfExeLink = "/proc/self/exe";

// <config folder>/autostart/<dir>.desktop.
std::string autostartPath(const env::Environment& e);

// True when something exists at the autostart path.
bool OpenAtLogin(const env::Environment& e);

// Writes the entry (folder 0755, file 0644) or deletes it; a missing file is no error
// when turning it off. The entry starts the executable that selfLink points to.
base::Status SetOpenAtLogin(bool on, const env::Environment& e,
                            const std::string& selfLink = kSelfExeLink);

}  // namespace tovrin::agent
