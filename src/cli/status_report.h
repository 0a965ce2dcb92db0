#pragma once

#include <string>

#include "agent/status.h"

namespace tovrin::cli {

// The fixed-layout status report the command line prints; program is the
// command to type.
std::string StatusReport(const agent::Status& s, std::string_view program);

}  // namespace tovrin::cli
