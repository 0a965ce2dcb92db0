// What the session relays from the desktop to the browser besides the video: whether input
// is allowed, the clipboard text (asked for, after a copy or cut shortcut, and when it
// changes) and the cursor's position and image. The timers run on the loop; clipboard
// reads, which may take a second, run on threads of the session's own and post back.
#include <algorithm>
#include <condition_variable>

#include "session/cursor_shape.h"
#include "session/session_rtc.h"

namespace tovrin::session {

using namespace std::chrono_literals;

namespace {

constexpr auto kStatusPeriod = 500ms;
constexpr auto kCursorPeriod = 250ms;
constexpr auto kShapeLook = 100ms;
constexpr auto kClipboardTimeout = 1s;

constexpr char kNoClipboardText[] = "This computer's clipboard does not contain text under 1 MB.";
constexpr char kNotCopied[] = "The selected content on this computer could not be copied as text.";
// Text the browser's connection cannot carry in one message (it announces its own limit,
// 256 KiB for Chromium, below the 1 MB a clipboard may hold).
constexpr char kTooLargeForBrowser[] =
    "The text on this computer's clipboard is too large to send to this browser.";

// Waits unless asked to stop; false when asked.
bool pause(std::stop_token stop, std::chrono::milliseconds wait) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::function<void()> RtcSession::every(std::chrono::nanoseconds period, SessionPost::Work work) {
  if (!opts_.Every) return nullptr;
  return opts_.Every(period, [self = weak_from_this(), work = std::move(work)] {
    SessionPost::runNow(self, work);
  });
}

void RtcSession::startStatusUpdates() {
  if (stopStatusTicker_) return;
  // What the clipboard held before the session is not the browser's news.
  clipboardSerial_ = opts_.Desktop->ClipboardSerial();
  stopStatusTicker_ = every(kStatusPeriod, [](RtcSession& s) {
    s.sendInputStatus();
    s.checkClipboard();
  });
}

void RtcSession::checkClipboard() {
  std::uint64_t serial = opts_.Desktop->ClipboardSerial();
  if (serial == clipboardSerial_ || clipboardBusy_) return;
  clipboardSerial_ = serial;
  clipboardBusy_ = true;
  clipboardReads_.Spawn([desktop = opts_.Desktop, post = poster()](std::stop_token) {
    auto text = desktop->Clipboard(kClipboardTimeout);
    post([text = std::move(text)](RtcSession& s) mutable { s.clipboardChanged(std::move(text)); });
  });
}

void RtcSession::clipboardChanged(std::optional<std::string> text) {
  clipboardBusy_ = false;
  if (!text || !ClipboardFits(*text)) return;
  sendClipboardText("clipboard-changed", std::move(*text));
}

// Rather than nothing, or a message that would close the channel, a text that does not fit
// in one message becomes an error the page can show.
void RtcSession::sendClipboardText(const char* type, std::string text) {
  std::string encoded = json{{"type", type}, {"text", std::move(text)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  if (fitsMessage(encoded.size())) {
    sendJSON(channels_.control(), encoded);
    return;
  }
  sendJSON(channels_.control(), json{{"type", type}, {"error", kTooLargeForBrowser}});
}

void RtcSession::readClipboard(bool shortcut, bool cut, bool shift) {
  if (clipboardBusy_) return;  // the running read answers; this request gets nothing
  clipboardBusy_ = true;
  desktop::Desktop* desktop = opts_.Desktop;
  const std::uint64_t before = desktop->ClipboardSerial();
  if (shortcut && caps_.Input) {
    // Ctrl+Shift+C or X for terminals.
    desktop::Modifiers mods{.Present = true, .Ctrl = true, .Alt = false, .Shift = shift};
    const char* key = cut ? "KeyX" : "KeyC";
    (void)desktop->Key(key, true, mods);
    (void)desktop->Key(key, false, mods);
  }
  clipboardReads_.Spawn([desktop, post = poster(), shortcut, before](std::stop_token stop) {
    if (shortcut) {
      // The application copies when it gets to it; an unchanged clipboard is read anyway.
      for (int i = 0; i < 10 && desktop->ClipboardSerial() == before; ++i) {
        if (!pause(stop, 50ms)) return;
      }
    }
    auto text = desktop->Clipboard(kClipboardTimeout);
    post([text = std::move(text), shortcut](RtcSession& s) mutable {
      s.clipboardRead(std::move(text), shortcut);
    });
  });
}

void RtcSession::clipboardRead(std::optional<std::string> text, bool shortcut) {
  clipboardBusy_ = false;
  // What the browser now has is not announced again as a change.
  clipboardSerial_ = opts_.Desktop->ClipboardSerial();
  if (!text || !ClipboardFits(*text)) {
    sendJSON(channels_.control(), json{{"type", "clipboard-response"},
                                       {"error", shortcut ? kNotCopied : kNoClipboardText}});
    return;
  }
  sendClipboardText("clipboard-response", std::move(*text));
}

void RtcSession::startCursorUpdates() {
  if (stopCursorTicker_) return;
  const std::uint64_t ticker = ++cursorTicker_;
  stopCursorTicker_ = every(kCursorPeriod, [ticker](RtcSession& s) {
    // A tick posted before its ticker was stopped.
    if (ticker != s.cursorTicker_) return;
    s.sendCursorUpdate(s.pointerGate_.latest());
  });
  sendCursorUpdate(pointerGate_.latest());
}

void RtcSession::stopCursorUpdates() {
  cancel(stopCursorTicker_);
  ++cursorTicker_;
}

void RtcSession::sendCursorUpdate(std::int64_t seq) {
  webrtc::DataChannelInterface* channel = channels_.get(Channel::cursor);
  if (!channel || channel->state() != webrtc::DataChannelInterface::kOpen || screen_.Width <= 0 ||
      screen_.Height <= 0) {
    return;
  }
  const int w = screen_.Width, h = screen_.Height;
  auto at = opts_.Desktop->Pointer();
  desktop::Point p = at.value_or(desktop::Point{});
  const bool visible = at && p.X >= 0 && p.X < w && p.Y >= 0 && p.Y < h;
  auto fraction = [](int v, int size) {
    return std::clamp(static_cast<double>(v) / size, 0.0, 1.0);
  };
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  sendJSON(channel, json{{"type", "cursor"},
                         {"seq", seq},
                         {"x", fraction(p.X, w)},
                         {"y", fraction(p.Y, h)},
                         {"visible", visible},
                         {"heartbeat", static_cast<double>(ms) / 1000}});
  sendCursorShapeIfChanged();
}

void RtcSession::sendCursorShapeIfChanged() {
  if (!cursorShapes_) return;
  auto now = std::chrono::steady_clock::now();
  if (lastShapeCheck_ && now - *lastShapeCheck_ < kShapeLook) return;
  lastShapeCheck_ = now;
  auto cursor = opts_.Desktop->Cursor();
  if (!cursor || cursor->Serial == lastCursorSerial_) return;
  // One that cannot be sent is not tried again until it changes.
  lastCursorSerial_ = cursor->Serial;
  if (auto shape = cursorPayload(*cursor)) sendJSON(channels_.control(), *shape);
}

}  // namespace tovrin::session
