#include "session/browser_messages.h"

#include <algorithm>

#include "base/json_read.h"
#include "session/surface.h"

namespace tovrin::session {

using base::KeyAs;
using nlohmann::json;

namespace {

std::optional<json> anyValue(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  return *it;
}

PointerMessage readPointer(const json& m) {
  PointerMessage p;
  p.Seq = KeyAs<double>(m, "seq");
  if (auto kind = KeyAs<std::string>(m, "kind"); kind && !kind->empty()) p.Kind = std::move(*kind);
  p.X = KeyAs<double>(m, "x");
  p.Y = KeyAs<double>(m, "y");
  p.Button = KeyAs<double>(m, "button");
  p.ClientTime = anyValue(m, "clientTime");
  return p;
}

KeyMessage readKey(const json& m) {
  return {
      .Code = KeyAs<std::string>(m, "code").value_or(""),
      .Down = KeyAs<bool>(m, "down").value_or(false),
      .Ctrl = KeyAs<bool>(m, "ctrl"),
      .Alt = KeyAs<bool>(m, "alt"),
      .Shift = KeyAs<bool>(m, "shift"),
      .Meta = KeyAs<bool>(m, "meta"),
  };
}

QualityMessage readQuality(const json& m) {
  return {
      .Request = ParseQualityRequest(m),
      .ViewportWidth = KeyAs<double>(m, "viewportWidth"),
      .ViewportHeight = KeyAs<double>(m, "viewportHeight"),
      .DisplayMode = anyValue(m, "displayMode"),
      .CssWidth = anyValue(m, "cssWidth"),
      .CssHeight = anyValue(m, "cssHeight"),
      .DevicePixelRatio = anyValue(m, "devicePixelRatio"),
  };
}

}  // namespace

std::optional<json> ParseMessageObject(std::string_view bytes) {
  bool tooDeep = false;
  auto limit = [&](int depth, json::parse_event_t event, json&) {
    // depth counts the containers around the one that starts.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxMessageDepth) {
      tooDeep = true;
    }
    return !tooDeep;  // skips the deep part instead of building it
  };
  json message = json::parse(bytes.begin(), bytes.end(), limit, /*allow_exceptions=*/false);
  if (tooDeep || !message.is_object()) return std::nullopt;
  return message;
}

std::string MessageType(const json& message) {
  return KeyAs<std::string>(message, "type").value_or("");
}

BrowserMessage ReadBrowserMessage(const json& m) {
  if (!m.is_object()) return UnknownMessage{};
  const std::string type = MessageType(m);
  if (type == "pointer") return readPointer(m);
  if (type == "key") return readKey(m);
  if (type == "scroll") {
    return ScrollMessage{KeyAs<double>(m, "deltaX").value_or(0),
                         KeyAs<double>(m, "deltaY").value_or(0)};
  }
  if (type == "clipboard") return ClipboardMessage{KeyAs<std::string>(m, "text")};
  if (type == "quality" || type == "quality.set") return readQuality(m);
  if (type == "release-all") return ReleaseAllMessage{};
  if (type == "capabilities") {
    return CapabilitiesMessage{
        .BinaryFile = KeyAs<bool>(m, "binaryFile").value_or(false),
        .CursorChannel = KeyAs<bool>(m, "cursorChannel").value_or(false),
        .CursorShapes = KeyAs<bool>(m, "cursorShapes").value_or(false),
    };
  }
  if (type == "viewer.state") return ViewerStateMessage{KeyAs<bool>(m, "visible")};
  if (type == "clipboard-request") return ClipboardRequestMessage{};
  if (type == "clipboard-shortcut") {
    return ClipboardShortcutMessage{
        .Cut = KeyAs<std::string>(m, "operation") == "cut",
        .Shift = KeyAs<bool>(m, "shift").value_or(false),
    };
  }
  if (type == "measurement.request") return MeasurementRequestMessage{};
  if (type == "input-status-request") return InputStatusRequestMessage{};
  return UnknownMessage{};
}

std::optional<std::int64_t> SequenceNumber(const PointerMessage& message) {
  if (!message.Seq) return std::nullopt;
  return TruncatedInteger<std::int64_t>(*message.Seq);
}

int ButtonNumber(const PointerMessage& message) {
  if (!message.Button) return 0;
  return TruncatedInteger<int>(*message.Button).value_or(0);
}

std::optional<desktop::Point> PointerPixel(const PointerMessage& message, int width, int height) {
  if (width <= 0 || height <= 0 || !message.X || !message.Y) return std::nullopt;
  double x = *message.X, y = *message.Y;
  // Written so that NaN fails too.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return std::nullopt;
  return desktop::Point{std::min(width - 1, static_cast<int>(x * width)),
                        std::min(height - 1, static_cast<int>(y * height))};
}

bool NeedsInputAck(std::string_view kind, std::int64_t seq) {
  return kind != "move" || seq % 30 == 0;
}

json InputAck(std::int64_t seq, const std::optional<json>& clientTime) {
  json ack = {{"type", "input-ack"}, {"seq", seq}};
  if (clientTime) ack["clientTime"] = *clientTime;
  return ack;
}

desktop::Modifiers KeyModifiers(const KeyMessage& message) {
  return {
      .Present = message.Ctrl || message.Alt || message.Shift || message.Meta,
      .Ctrl = message.Ctrl.value_or(false),
      .Alt = message.Alt.value_or(false),
      .Shift = message.Shift.value_or(false),
      .Meta = message.Meta.value_or(false),
  };
}

bool ClipboardFits(std::string_view text) { return text.size() <= kClipboardLimit; }

int ViewportSide(std::optional<double> requested, int current, int cap) {
  return Dimension(requested, current, cap);
}

}  // namespace tovrin::session
