#include "session/health.h"

namespace tovrin::session {

std::string_view HealthText(Health health) {
  switch (health) {
    case Health::kStarting:
      return "starting";
    case Health::kPaused:
      return "paused";
    case Health::kIdle:
      return "idle";
    case Health::kRunning:
      return "running";
    case Health::kFailed:
      return "failed";
  }
  return "unknown";
}

}  // namespace tovrin::session
