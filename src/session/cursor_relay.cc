#include "session/cursor_relay.h"

#include <algorithm>
#include <utility>

#include "session/cursor_shape.h"

namespace tovrin::session {

using namespace std::chrono_literals;

namespace {

constexpr auto kCursorPeriod = 250ms;
// The image is looked at no more often than this.
constexpr auto kShapeLook = 100ms;

}  // namespace

CursorRelay::CursorRelay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels,
                         Seams seams)
    : desktop_(std::move(desktop)), channels_(channels), seams_(std::move(seams)) {}

void CursorRelay::Start() {
  if (stopTicker_) return;
  const std::uint64_t ticker = ++ticker_;
  stopTicker_ = seams_.every(kCursorPeriod, [this, ticker] {
    // A tick posted before its ticker was stopped.
    if (ticker != ticker_) return;
    Send(seams_.latestSeq());
  });
  Send(seams_.latestSeq());
}

void CursorRelay::Stop() {
  if (stopTicker_) std::exchange(stopTicker_, nullptr)();
  ++ticker_;
}

void CursorRelay::SetShapes(bool wanted) {
  shapes_ = wanted;
  lastSerial_ = 0;
}

void CursorRelay::Send(std::int64_t seq) {
  const desktop::Screen screen = seams_.screen();
  if (!channels_.IsOpen(Channel::cursor) || screen.Width <= 0 || screen.Height <= 0) return;
  const int w = screen.Width, h = screen.Height;
  auto at = desktop_->Pointer();
  desktop::Point p = at.value_or(desktop::Point{});
  const bool visible = at && p.X >= 0 && p.X < w && p.Y >= 0 && p.Y < h;
  auto fraction = [](int v, int size) {
    return std::clamp(static_cast<double>(v) / size, 0.0, 1.0);
  };
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  channels_.Send(Channel::cursor, {{"type", "cursor"},
                                   {"seq", seq},
                                   {"x", fraction(p.X, w)},
                                   {"y", fraction(p.Y, h)},
                                   {"visible", visible},
                                   {"heartbeat", static_cast<double>(ms) / 1000}});
  sendShapeIfChanged();
}

void CursorRelay::sendShapeIfChanged() {
  if (!shapes_) return;
  auto now = seams_.now();
  if (lastLook_ && now - *lastLook_ < kShapeLook) return;
  lastLook_ = now;
  auto cursor = desktop_->Cursor();
  if (!cursor || cursor->Serial == lastSerial_) return;
  // One that cannot be sent is not tried again until it changes.
  lastSerial_ = cursor->Serial;
  if (auto shape = cursorPayload(*cursor)) channels_.Send(Channel::control, *shape);
}

}  // namespace tovrin::session
