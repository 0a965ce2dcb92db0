// What the pipeline's thread, the stack's encoder queue and the stack's feedback share for
// one session's video: the bandwidth estimate, the key-frame request, the bounds the
// quality policy set, and the encoder's reports. Everything here is atomic or immutable
// after construction, so no side ever waits for another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "session/measurement.h"
#include "session/stage_times.h"

namespace tovrin::session {

struct MediaLink {
  std::atomic<std::int64_t> estimate{8000000};  // bit/s, from the congestion controller
  std::atomic<bool> keyframe{false};            // a key frame was asked for
  std::atomic<int> bitrateBound{0};             // the settings' bitrate; 0 = none
  std::atomic<int> framerate{30};               // the settings' frame rate
  std::atomic<bool> failed{false};              // the encoder could not be opened
  std::atomic<std::int64_t> framesEncoded{0};   // by the stack's encoder
  std::atomic<std::int64_t> encodeMicros{0};    // their total encode time

  // Set before frames flow and never changed afterwards; called on the encoder queue.
  std::function<void()> poke;                         // wakes the pipeline
  std::function<void(const std::string&)> onEncoder;  // a new encoder's name
  std::function<void(const base::Error&)> onFailure;  // the encoder could not open
  std::function<void()> onBound;  // the first picture reached an encoder for a new codec
  // Stamped for every frame our encoder takes in (the encoder runs in the stack).
  std::shared_ptr<Measurement> measure;
  // Only with the media debug flag: where each frame's time went.
  std::shared_ptr<StageTimes> stages;

  void requestKeyframe() {
    keyframe.store(true);
    if (poke) poke();
  }
};

}  // namespace tovrin::session
