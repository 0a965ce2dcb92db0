// The video pipeline's health. Inside the process it is this enum; its word is what the
// browser and the measurements show.
#pragma once

#include <string_view>

namespace tovrin::session {

enum class Health { kStarting, kPaused, kIdle, kRunning, kFailed };

// "starting", "paused", "idle", "running" or "failed".
std::string_view HealthText(Health health);

}  // namespace tovrin::session
