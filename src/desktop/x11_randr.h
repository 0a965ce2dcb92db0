// Display resizing through RandR on the single virtual output of the display.
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace tovrin::desktop {

// The mode timing for a size: 60 Hz reduced blanking, named "<W>x<H>_tovrin".
xcb_randr_mode_info_t modeTiming(int width, int height);

// Millimetres of a pixel length at 96 dots per inch.
std::uint32_t millimetres(int pixels);

class Randr {
 public:
  // Always usable as an object; ok() tells whether the display can be resized.
  Randr(xcb_connection_t* conn, xcb_window_t root, bool present);

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  base::Status resize(int width, int height);
  base::Status restore();
  bool modified();

 private:
  struct OriginalSize {
    xcb_randr_mode_t mode = 0;
    std::uint16_t width = 0, height = 0;
    std::uint32_t mmWidth = 0, mmHeight = 0;
    std::int16_t x = 0, y = 0;
    std::uint16_t rotation = 0;
    std::vector<xcb_randr_output_t> outputs;
    std::uint16_t screenWidthPx = 0, screenHeightPx = 0;
  };

  base::Status restoreLocked() TOVRIN_REQUIRES(mu_);
  // Modes of ours that an earlier run left behind (it was killed before it could restore):
  // those no CRTC shows go. One still shown stays, as the layout it replaced is unknown.
  void removeLeftovers(xcb_randr_get_screen_resources_current_reply_t* res);
  base::Result<xcb_randr_mode_t> modeFor(xcb_randr_get_screen_resources_current_reply_t* res,
                                         int width, int height) TOVRIN_REQUIRES(mu_);
  base::Status apply(xcb_randr_mode_t mode, std::int16_t x, std::int16_t y, int width, int height,
                     std::uint32_t mmWidth, std::uint32_t mmHeight, std::uint16_t rotation,
                     const std::vector<xcb_randr_output_t>& outputs,
                     const xcb_get_geometry_reply_t& geometry);

  xcb_connection_t* conn_;
  xcb_window_t root_;
  bool ok_ = false;
  base::Mutex mu_;
  xcb_randr_output_t output_ = 0;
  xcb_randr_crtc_t crtc_ = 0;
  std::string name_;
  std::optional<OriginalSize> original_ TOVRIN_GUARDED_BY(mu_);
  std::vector<xcb_randr_mode_t> created_ TOVRIN_GUARDED_BY(mu_);
};

}  // namespace tovrin::desktop
