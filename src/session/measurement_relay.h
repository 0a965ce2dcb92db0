// "measurement.status": the session's timing record, the encoder's counts and the stack's
// bytes sent, at most one reply in flight and one every 900 ms, and only while the control
// channel has room. Runs on the loop; the stack's figures come back through Post.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop.h"
#include "session/answer.h"
#include "session/channel_port.h"
#include "session/measurement.h"
#include "session/session.h"

namespace tovrin::session {

class MeasurementRelay {
 public:
  using Clock = Measurement::Clock;
  struct Encoded {
    std::int64_t frames = 0;
    std::int64_t micros = 0;  // their total encode time
  };
  struct Seams {
    std::shared_ptr<Measurement> measure;
    session::Host host;
    std::string encoderVersion;               // the factory's, until an encoder names itself
    std::function<desktop::Screen()> screen;  // as last seen
    // The encoder's counts; nothing before the media exists.
    std::function<std::optional<Encoded>()> encoded;
    std::function<void()> beforeReply;  // the capture status goes first
    // Asks the stack for the video's bytes sent; done may be called on any thread.
    std::function<void(std::function<void(std::optional<std::uint64_t>)> done)> bytesSent;
    // Runs work on the loop while the session runs; from any thread.
    std::function<void(std::function<void()>)> post;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  MeasurementRelay(ChannelPort& channels, Seams seams);

  // The browser asked.
  void Request();
  // The encoder in use said its name.
  void EncoderNamed(std::string name) { encoderName_ = std::move(name); }

 private:
  ChannelPort& channels_;
  Seams seams_;
  std::string encoderName_;
  std::optional<Clock::time_point> last_;
  bool pending_ = false;  // a reply waits for the stack's figures
};

}  // namespace tovrin::session
