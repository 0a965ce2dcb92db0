// The session's timing record: the video pipeline stamps each frame it hands to the
// encoder, the session's loop reads a snapshot for "capture.status" and
// "measurement.status". Every figure ending in AtMs counts from the record's origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "session/health.h"

namespace tovrin::session {

class Measurement {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Measurement(Clock::time_point origin) : origin_(origin) {}

  // A failed pipeline stays failed.
  void setHealth(Health health);
  // A frame captured at receivedAt went into the encoder at submittedAt.
  void submitted(Clock::time_point receivedAt, Clock::time_point submittedAt, int width,
                 int height);
  // Every key present, null where not yet known.
  nlohmann::json snapshot(Clock::time_point now) const;

 private:
  mutable base::Mutex mu_;
  const Clock::time_point origin_;
  Health health_ TOVRIN_GUARDED_BY(mu_) = Health::kStarting;
  std::optional<Clock::time_point> receivedAt_ TOVRIN_GUARDED_BY(mu_), submittedAt_
      TOVRIN_GUARDED_BY(mu_);
  std::int64_t frames_ TOVRIN_GUARDED_BY(mu_) = 0;
  int width_ TOVRIN_GUARDED_BY(mu_) = 0;
  int height_ TOVRIN_GUARDED_BY(mu_) = 0;
};

// A duration in milliseconds from whole microseconds.
double Milliseconds(std::chrono::nanoseconds d);

}  // namespace tovrin::session
