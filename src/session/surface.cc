#include "session/surface.h"

#include <algorithm>
#include <cmath>

#include "base/json_read.h"
#include "session/browser_messages.h"

namespace tovrin::session {
namespace {

using nlohmann::json;

std::optional<double> finiteNumber(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<double> number(const json& object, const char* key) {
  return base::KeyAs<double>(object, key);
}

}  // namespace

int Dimension(std::optional<double> value, int fallback, int maximum) {
  auto v = finiteNumber(value);
  if (!v || *v < 2) return fallback;
  return static_cast<int>(std::min(static_cast<double>(maximum), *v));
}

int optionalDimension(std::optional<double> value, int maximum) {
  auto v = finiteNumber(value);
  if (!v || *v < 1) return 0;
  return static_cast<int>(std::min(static_cast<double>(maximum), std::round(*v)));
}

ViewerSurface ParseSurface(const json& value) {
  ViewerSurface s;
  auto fit = base::KeyAs<std::string>(value, "fitMode");
  if (fit == "Fill" || fit == "100%") s.Fit = *fit;
  if (base::KeyAs<std::string>(value, "displayMode") == "matched") s.Display = "matched";
  if (auto dpr = finiteNumber(number(value, "dpr")); dpr && *dpr > 0 && *dpr <= 8) {
    s.DevicePixelRatio = *dpr;
  }
  s.Width = Dimension(number(value, "width"), 2560, 3840);
  s.Height = Dimension(number(value, "height"), 1600, 2400);
  s.CSSWidth = optionalDimension(number(value, "cssWidth"), 16384);
  s.CSSHeight = optionalDimension(number(value, "cssHeight"), 16384);
  return s;
}

std::optional<MatchedGeometry> ViewerSurface::Matched() const {
  if (Display != "matched" || CSSWidth == 0 || CSSHeight == 0) return std::nullopt;
  double s = std::min(1.0, DevicePixelRatio);
  auto side = [s](int css, int lo, int hi) {
    return std::clamp(static_cast<int>(std::round(css * s)), lo, hi) & ~1;
  };
  return MatchedGeometry{side(CSSWidth, kMatchedMinWidth, kMatchedMaxWidth),
                         side(CSSHeight, kMatchedMinHeight, kMatchedMaxHeight)};
}

StreamDimensions ViewerSurface::CaptureDimensions(int screenW, int screenH, int largestW,
                                                  int largestH, double scale) const {
  if (screenW <= 0 || screenH <= 0) return {2, 2};
  const double w = screenW, h = screenH;
  double cap = std::min({1.0, largestW / w, largestH / h});
  double fit = 1;
  if (Fit == "Fill") {
    fit = std::max(Width / w, Height / h);
  } else if (Fit != "100%") {
    fit = std::min(Width / w, Height / h);
  }
  if (!std::isfinite(scale)) scale = 0;
  double s = std::min(cap, fit) * std::clamp(scale, 0.0, 1.0);
  return {evenSide(std::floor(w * s)), evenSide(std::floor(h * s))};
}

json SurfaceRecord(const ViewerSurface& current, const std::optional<double>& viewportWidth,
                   const std::optional<double>& viewportHeight,
                   const std::optional<json>& displayMode, const std::optional<json>& cssWidth,
                   const std::optional<json>& cssHeight,
                   const std::optional<json>& devicePixelRatio) {
  json record = {
      {"width", ViewportSide(viewportWidth, current.Width, kMatchedMaxWidth)},
      {"height", ViewportSide(viewportHeight, current.Height, kMatchedMaxHeight)},
      {"fitMode", current.Fit},
      {"displayMode", displayMode ? *displayMode : json(current.Display)},
      {"dpr", devicePixelRatio ? *devicePixelRatio : json(current.DevicePixelRatio)},
      {"cssWidth", cssWidth ? *cssWidth : json(current.CSSWidth)},
      {"cssHeight", cssHeight ? *cssHeight : json(current.CSSHeight)},
  };
  return record;
}

StreamDimensions TargetDimensions(const ViewerSurface& surface, const desktop::Screen& screen,
                                  bool reducedSize) {
  if (screen.Width <= 0 || screen.Height <= 0) return {1920, 1080};
  ViewerSurface s = surface;
  if (screen.Resized && s.CSSWidth > 0 && s.CSSHeight > 0) {
    // The desktop was sized to the window's CSS size: show it whole at the window's density.
    s.Width = static_cast<int>(s.CSSWidth * s.DevicePixelRatio);
    s.Height = static_cast<int>(s.CSSHeight * s.DevicePixelRatio);
    s.Fit = "Fit";
  }
  return reducedSize ? s.CaptureDimensions(screen.Width, screen.Height, 1280, 720, 1)
                     : s.CaptureDimensions(screen.Width, screen.Height, 3840, 2400, 1);
}

const char* MatchedUnavailableWord(MatchedUnavailable reason) {
  switch (reason) {
    case MatchedUnavailable::none:
      return "";
    case MatchedUnavailable::unsupported:
      return "unsupported";
    case MatchedUnavailable::failed:
      return "failed";
  }
  return "";
}

json CaptureStatusMessage(const CaptureStatus& status) {
  const desktop::Screen& screen = status.Screen;
  const bool matched = screen.Resized;
  std::string name = matched ? "Matched desktop" : screen.Name.empty() ? "Screen" : screen.Name;
  json message = {
      {"type", "capture.status"},
      {"state", std::string(HealthText(status.State))},
      {"selectedDisplay",
       {{"id", 0},
        {"name", name},
        {"width", screen.Width},
        {"height", screen.Height},
        {"scale", 1},
        {"isMain", true},
        {"rotation", 0},
        {"virtual", matched},
        {"bounds", {{"x", 0}, {"y", 0}, {"width", screen.Width}, {"height", screen.Height}}}}},
      {"captureWidth", status.CaptureWidth},
      {"captureHeight", status.CaptureHeight},
      {"displayMode", matched ? "matched" : "mac"},
  };
  if (status.MatchedWanted && !matched && status.MatchedUnavailable != MatchedUnavailable::none) {
    message["matchedDisplayUnavailable"] = MatchedUnavailableWord(status.MatchedUnavailable);
  }
  return message;
}

}  // namespace tovrin::session
