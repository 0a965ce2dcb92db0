// Desktop notifications through the session bus's notification server.
#pragma once

#include <string_view>

#include "env/env.h"

namespace tovrin::agent {

// Shows a notification and waits for the server's reply, so callers run it on a
// thread of their own. Without a session bus it does nothing; a failed call is logged.
void Notify(std::string_view summary, std::string_view body, const env::Environment& e);

}  // namespace tovrin::agent
