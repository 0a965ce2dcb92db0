// The browser's video area as it describes it, the capture size that follows from it, the
// desktop size a matched display asks for, and the "capture.status" message. Every number
// here comes from the browser or the service and is clamped before use.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.h"
#include "session/frames.h"
#include "session/health.h"

namespace tovrin::session {

// A matched desktop's size stays within these.
inline constexpr int kMatchedMinWidth = 640, kMatchedMaxWidth = 3840;
inline constexpr int kMatchedMinHeight = 400, kMatchedMaxHeight = 2400;

using MatchedGeometry = StreamDimensions;

struct ViewerSurface {
  int Width = 2560;  // device pixels
  int Height = 1600;
  std::string Fit = "Fit";      // "Fit", "Fill" or "100%"
  std::string Display = "mac";  // "matched" or "mac"
  int CSSWidth = 0;             // 0 = unknown
  int CSSHeight = 0;
  double DevicePixelRatio = 1;

  bool operator==(const ViewerSurface&) const = default;

  // The desktop size a matched display asks for; nothing unless one is asked for with a
  // known CSS size.
  std::optional<MatchedGeometry> Matched() const;
  // The size a screenW x screenH screen is captured at for this surface, within the
  // largest size and times scale (clamped to 0..1).
  StreamDimensions CaptureDimensions(int screenW, int screenH, int largestW, int largestH,
                                     double scale) const;
};

// Lenient: anything but an object reads as an empty one; a key of another type is absent.
ViewerSurface ParseSurface(const nlohmann::json& value);

// A size in pixels: the default unless a finite number of at least 2, then at most
// maximum, truncated.
int Dimension(std::optional<double> value, int fallback, int maximum);
// 0 unless a finite number of at least 1, then rounded (halves away from zero), at most
// maximum.
int optionalDimension(std::optional<double> value, int maximum);

// The surface record a quality message makes of the current surface: its viewport sides
// when they are sensible, and its display mode, CSS size and ratio as they came (the fit
// mode stays). ParseSurface then clamps them.
nlohmann::json SurfaceRecord(const ViewerSurface& current,
                             const std::optional<double>& viewportWidth,
                             const std::optional<double>& viewportHeight,
                             const std::optional<nlohmann::json>& displayMode,
                             const std::optional<nlohmann::json>& cssWidth,
                             const std::optional<nlohmann::json>& cssHeight,
                             const std::optional<nlohmann::json>& devicePixelRatio);

// The quality policy's target for a screen: on a matched desktop the surface's CSS size
// times its ratio, fitted; otherwise the surface itself; 1920 x 1080 for an unknown screen.
StreamDimensions TargetDimensions(const ViewerSurface& surface, const desktop::Screen& screen,
                                  bool reducedSize);

// Why the matched display the surface asks for is not there.
enum class MatchedUnavailable { none, unsupported, failed };
// The reason as "capture.status" names it; empty for none.
const char* MatchedUnavailableWord(MatchedUnavailable reason);

// What "capture.status" says besides the measurement's capture size.
struct CaptureStatus {
  Health State = Health::kStarting;  // the capture's
  desktop::Screen Screen;
  nlohmann::json CaptureWidth, CaptureHeight;  // numbers, or null before the first frame
  bool MatchedWanted = false;                  // the surface asks for a matched display
  session::MatchedUnavailable MatchedUnavailable = session::MatchedUnavailable::none;
};

nlohmann::json CaptureStatusMessage(const CaptureStatus& status);

}  // namespace tovrin::session
