#include "session/measurement.h"

#include <algorithm>

namespace tovrin::session {

using nlohmann::json;

double Milliseconds(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000;
}

void Measurement::setHealth(Health health) {
  base::MutexLock lock(mu_);
  if (health_ != Health::kFailed) health_ = health;
}

void Measurement::submitted(Clock::time_point receivedAt, Clock::time_point submittedAt, int width,
                            int height) {
  base::MutexLock lock(mu_);
  receivedAt_ = receivedAt;
  submittedAt_ = submittedAt;
  width_ = width;
  height_ = height;
  ++frames_;
}

json Measurement::snapshot(Clock::time_point now) const {
  base::MutexLock lock(mu_);
  json out = {
      {"hostStatsAtMs", Milliseconds(now - origin_)},
      {"captureHealth", HealthText(health_)},
      {"framesSubmitted", frames_},
      {"captureWidth", nullptr},
      {"captureHeight", nullptr},
      {"hostCaptureReceivedAtMs", nullptr},
      {"capturePresentationTimeMs", nullptr},
      {"hostSubmittedToEncoderAtMs", nullptr},
      {"captureToEncoderQueueMs", nullptr},
      {"lastCaptureAgeMs", nullptr},
      {"encodeCompletedAtMs", nullptr},
      {"frameSentAtMs", nullptr},
  };
  if (width_ > 0 && height_ > 0) {
    out["captureWidth"] = width_;
    out["captureHeight"] = height_;
  }
  if (receivedAt_ && submittedAt_) {
    double received = Milliseconds(*receivedAt_ - origin_);
    out["hostCaptureReceivedAtMs"] = received;
    out["capturePresentationTimeMs"] = received;
    out["hostSubmittedToEncoderAtMs"] = Milliseconds(*submittedAt_ - origin_);
    out["captureToEncoderQueueMs"] = Milliseconds(*submittedAt_ - *receivedAt_);
    out["lastCaptureAgeMs"] = std::max(0.0, Milliseconds(now - *receivedAt_));
  }
  return out;
}

}  // namespace tovrin::session
