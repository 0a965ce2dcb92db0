// Where a frame's time goes, for the media debug log: capture and scaling on the pipeline's
// thread, encoding and sending on the stack's encoder queue, summed and reported every 2 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace tovrin::session {

class StageTimes {
 public:
  using Clock = std::chrono::steady_clock;

  void AddCapture(Clock::duration d);
  void AddScale(Clock::duration d);
  // One frame encoded, and what sending its output took.
  void AddEncode(Clock::duration d);
  void AddSend(Clock::duration d, std::size_t bytes);

  // The report line when 2 s have passed since the period began, which then starts over;
  // the first call only begins the period. width x height is the frame sent, estimate
  // the bandwidth estimate in bit/s.
  std::optional<std::string> Report(Clock::time_point now, int width, int height,
                                    std::int64_t estimate);

 private:
  base::Mutex mu_;
  std::optional<Clock::time_point> since_ TOVRIN_GUARDED_BY(mu_);
  std::int64_t frames_ TOVRIN_GUARDED_BY(mu_) = 0;
  std::int64_t bytes_ TOVRIN_GUARDED_BY(mu_) = 0;
  Clock::duration capture_ TOVRIN_GUARDED_BY(mu_){}, scale_ TOVRIN_GUARDED_BY(mu_){},
      encode_ TOVRIN_GUARDED_BY(mu_){}, send_ TOVRIN_GUARDED_BY(mu_){};
};

}  // namespace tovrin::session
