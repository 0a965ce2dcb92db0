#include "session/stage_times.h"

#include <fmt/format.h>

namespace tovrin::session {

void StageTimes::AddCapture(Clock::duration d) {
  base::MutexLock lock(mu_);
  capture_ += d;
}

void StageTimes::AddScale(Clock::duration d) {
  base::MutexLock lock(mu_);
  scale_ += d;
}

void StageTimes::AddEncode(Clock::duration d) {
  base::MutexLock lock(mu_);
  encode_ += d;
  ++frames_;
}

void StageTimes::AddSend(Clock::duration d, std::size_t bytes) {
  base::MutexLock lock(mu_);
  send_ += d;
  bytes_ += static_cast<std::int64_t>(bytes);
}

std::optional<std::string> StageTimes::Report(Clock::time_point now, int width, int height,
                                              std::int64_t estimate) {
  base::MutexLock lock(mu_);
  if (!since_) {
    since_ = now;
    return std::nullopt;
  }
  const std::chrono::duration<double> elapsed = now - *since_;
  if (elapsed < std::chrono::seconds(2)) return std::nullopt;
  const double t = elapsed.count();
  const double n = static_cast<double>(frames_);
  auto perFrame = [n](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  std::string line = fmt::format(
      "media: {:.1f} fps {}x{}, {:.1f} Mbps sent (estimate {:.1f}); per frame capture {:.1f} ms, "
      "scale {:.1f} ms, encode {:.1f} ms, send {:.1f} ms",
      n / t, width, height, static_cast<double>(bytes_) * 8 / t / 1000000,
      static_cast<double>(estimate) / 1000000, perFrame(capture_), perFrame(scale_),
      perFrame(encode_), perFrame(send_));
  frames_ = bytes_ = 0;
  capture_ = scale_ = encode_ = send_ = {};
  since_ = now;
  return line;
}

}  // namespace tovrin::session
