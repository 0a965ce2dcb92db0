#pragma once

#include "env/env.h"

namespace tovrin::cli {

// Sends the log also to StateDir()/dir.log, first moving a file over 5 MiB to
// ".log.1". Any failure leaves logging on standard error only.
void SetUpAgentLog(const env::Environment& e);

}  // namespace tovrin::cli
