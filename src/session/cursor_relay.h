// The cursor as the browser draws it: on the cursor channel, its position as a fraction of
// the screen with the newest pointer sequence number, on every pointer message and every
// 250 ms; on the control channel, its image when it changed and the browser takes images.
// Runs on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/desktop.h"
#include "session/channel_port.h"

namespace tovrin::session {

class CursorRelay {
 public:
  using Clock = std::chrono::steady_clock;
  // A periodic timer on the loop whose work runs only while the relay exists; returns its
  // stop.
  using Every =
      std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)>;

  struct Seams {
    std::function<desktop::Screen()> screen;  // as last seen
    std::function<std::int64_t()> latestSeq;  // the newest pointer message's
    Every every;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  CursorRelay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels, Seams seams);
  CursorRelay(const CursorRelay&) = delete;
  CursorRelay& operator=(const CursorRelay&) = delete;
  ~CursorRelay() { Stop(); }

  // The cursor channel opened: positions from now on, the first at once.
  void Start();
  // It closed, or the session ends.
  void Stop();
  // One position, for the pointer message numbered seq (or the newest, for the pointer
  // moved on this computer); and the image if it changed.
  void Send(std::int64_t seq);
  // Whether the browser takes images; either way the current one counts as unsent.
  void SetShapes(bool wanted);
  // The screen's geometry changed: the image is sent again for it.
  void ScreenChanged() { lastSerial_ = 0; }

 private:
  void sendShapeIfChanged();

  std::shared_ptr<desktop::Desktop> desktop_;
  ChannelPort& channels_;
  Seams seams_;
  std::function<void()> stopTicker_;
  std::uint64_t ticker_ = 0;  // which ticker is the current one
  bool shapes_ = false;
  std::uint64_t lastSerial_ = 0;
  std::optional<Clock::time_point> lastLook_;
};

}  // namespace tovrin::session
