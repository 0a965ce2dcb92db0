// Surfaces from the service and the viewport fields of the browser's quality messages are
// remote input: whatever they say, the capture size and a matched desktop's size stay
// within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/browser_messages.h"
#include "session/surface.h"

namespace {

using namespace tovrin::session;

void within(int value, int lo, int hi) {
  if (value < lo || value > hi) std::abort();
}

void check(const ViewerSurface& s) {
  within(s.Width, 2, 3840);
  within(s.Height, 2, 2400);
  within(s.CSSWidth, 0, 16384);
  within(s.CSSHeight, 0, 16384);
  if (!(s.DevicePixelRatio > 0 && s.DevicePixelRatio <= 8)) std::abort();
  if (auto m = s.Matched()) {
    within(m->Width, 640, 3840);
    within(m->Height, 400, 2400);
    if (m->Width % 2 || m->Height % 2) std::abort();
  }
  for (auto [w, h] : {std::pair{3840, 2160}, std::pair{1, 1}, std::pair{32768, 32768}}) {
    for (bool resized : {false, true}) {
      auto d = TargetDimensions(s, {w, h, "", resized}, false);
      if (d.Width < 2 || d.Height < 2 || d.Width > std::max(w, 2) || d.Height > std::max(h, 2)) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  ViewerSurface surface = ParseSurface(value);
  check(surface);
  // The same bytes as a quality message that updates the surface.
  auto message = ReadBrowserMessage(value.is_object() ? value : nlohmann::json::object());
  if (auto* q = std::get_if<QualityMessage>(&message)) {
    check(ParseSurface(SurfaceRecord(surface, q->ViewportWidth, q->ViewportHeight, q->DisplayMode,
                                     q->CssWidth, q->CssHeight, q->DevicePixelRatio)));
  }
  return 0;
}
