// Orders the pointer messages that travel over the unordered pointer channel: a move
// older than the newest one seen is stale, while a button change is never dropped.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tovrin::session {

class SequenceGate {
 public:
  // True, and the new latest, when seq is newer than every one seen.
  bool accept(std::int64_t seq) {
    if (seq <= latest_) return false;
    latest_ = seq;
    return true;
  }
  // Counts seq as seen without judging it.
  void observe(std::int64_t seq) { latest_ = std::max(latest_, seq); }
  std::int64_t latest() const { return latest_; }

 private:
  std::int64_t latest_ = -1;
};

}  // namespace tovrin::session
