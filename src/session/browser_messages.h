// The messages a browser sends on the control, pointer and cursor channels, read into
// typed records, and the small rules the session applies to them. Every byte here comes
// from the remote peer: malformed JSON is dropped, a key of the wrong JSON type counts as
// absent, and no number is trusted to be finite or in range.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "desktop/desktop.h"
#include "session/quality.h"

namespace tovrin::session {

// The most clipboard text that travels either way, in bytes.
inline constexpr std::size_t kClipboardLimit = 1048576;

struct PointerMessage {
  std::optional<double> Seq{};
  std::string Kind = "move";  // also when the key is absent or empty
  std::optional<double> X{}, Y{};
  std::optional<double> Button{};
  std::optional<nlohmann::json> ClientTime{};  // any value, echoed in the input-ack

  bool operator==(const PointerMessage&) const = default;
};

struct KeyMessage {
  std::string Code;  // a browser key code such as "KeyC"
  bool Down = false;
  std::optional<bool> Ctrl{}, Alt{}, Shift{}, Meta{};

  bool operator==(const KeyMessage&) const = default;
};

struct ScrollMessage {
  double DeltaX = 0, DeltaY = 0;  // browser pixels

  bool operator==(const ScrollMessage&) const = default;
};

struct ClipboardMessage {
  std::optional<std::string> Text{};

  bool operator==(const ClipboardMessage&) const = default;
};

// "quality" and "quality.set".
struct QualityMessage {
  QualityRequest Request{};  // the mode, lower-cased, and the visibility
  std::optional<double> ViewportWidth{}, ViewportHeight{};
  // Passed to the viewer surface as they came.
  std::optional<nlohmann::json> DisplayMode{}, CssWidth{}, CssHeight{}, DevicePixelRatio{};

  bool operator==(const QualityMessage&) const = default;
};

struct ReleaseAllMessage {
  bool operator==(const ReleaseAllMessage&) const = default;
};

// Only true counts for each.
struct CapabilitiesMessage {
  bool BinaryFile = false;
  bool CursorChannel = false;
  bool CursorShapes = false;

  bool operator==(const CapabilitiesMessage&) const = default;
};

struct ViewerStateMessage {
  std::optional<bool> Visible{};

  bool operator==(const ViewerStateMessage&) const = default;
};

struct ClipboardRequestMessage {
  bool operator==(const ClipboardRequestMessage&) const = default;
};

struct ClipboardShortcutMessage {
  bool Cut = false;  // anything but "cut" copies
  bool Shift = false;

  bool operator==(const ClipboardShortcutMessage&) const = default;
};

struct MeasurementRequestMessage {
  bool operator==(const MeasurementRequestMessage&) const = default;
};
struct InputStatusRequestMessage {
  bool operator==(const InputStatusRequestMessage&) const = default;
};
// A type this host does not handle, including "viewport" and an empty type.
struct UnknownMessage {
  bool operator==(const UnknownMessage&) const = default;
};

using BrowserMessage =
    std::variant<UnknownMessage, PointerMessage, KeyMessage, ScrollMessage, ClipboardMessage,
                 QualityMessage, ReleaseAllMessage, CapabilitiesMessage, ViewerStateMessage,
                 ClipboardRequestMessage, ClipboardShortcutMessage, MeasurementRequestMessage,
                 InputStatusRequestMessage>;

// Nesting levels a message may have, the message object being the first. No message
// needs more, and copying or writing a value recurses once per level: a peer's deeply
// nested value would otherwise exhaust the stack.
inline constexpr int kMaxMessageDepth = 32;

// One incoming data-channel message as a JSON object; nothing when the bytes are not one
// or are nested deeper than kMaxMessageDepth.
std::optional<nlohmann::json> ParseMessageObject(std::string_view bytes);

// The message's type; empty when it is missing or not a string.
std::string MessageType(const nlohmann::json& message);

BrowserMessage ReadBrowserMessage(const nlohmann::json& message);

// A number truncated toward zero to a signed integer of type I, clamped to I's range;
// nothing when it is not finite.
template <typename I>
std::optional<I> TruncatedInteger(double value) {
  static_assert(std::is_integral_v<I> && std::is_signed_v<I>);
  if (!std::isfinite(value)) return std::nullopt;
  // -2^digits is I's minimum and 2^digits one past its maximum; both are exact doubles.
  const double bound = std::ldexp(1.0, std::numeric_limits<I>::digits);
  if (value >= bound) return std::numeric_limits<I>::max();
  if (value < -bound) return std::numeric_limits<I>::min();
  return static_cast<I>(value);
}

// The pointer message's sequence number; nothing when it has none (the message is then
// dropped). Sequence numbers beyond the 64-bit range are clamped to it.
std::optional<std::int64_t> SequenceNumber(const PointerMessage& message);

// The button index, truncated; absent or not finite counts as 0.
int ButtonNumber(const PointerMessage& message);

// The screen pixel the pointer message points at on a width x height screen: both x and
// y must be numbers between 0 and 1 inclusive; nothing otherwise, or for an empty screen.
std::optional<desktop::Point> PointerPixel(const PointerMessage& message, int width, int height);

// Whether a pointer message gets an "input-ack": every kind but "move", and moves whose
// sequence number is a multiple of 30.
bool NeedsInputAck(std::string_view kind, std::int64_t seq);

// The "input-ack" message; clientTime is left out when the pointer message had none.
nlohmann::json InputAck(std::int64_t seq, const std::optional<nlohmann::json>& clientTime);

// The modifiers of a key message: present when the browser sent any of the four, the
// absent ones then false.
desktop::Modifiers KeyModifiers(const KeyMessage& message);

// Whether a clipboard text may travel: at most kClipboardLimit bytes.
bool ClipboardFits(std::string_view text);

// One side of the viewport a quality message asks for: the requested value when it is a
// finite number of at least 2, capped and truncated, else the current one.
int ViewportSide(std::optional<double> requested, int current, int cap);

}  // namespace tovrin::session
