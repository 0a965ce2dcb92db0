// A second X client for the desktop tests: it draws on the root window as another
// application would.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tovrin::desktop::testing {

class Painter {
 public:
  explicit Painter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("painter cannot connect");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    gc_ = xcb_generate_id(conn_);
    std::uint32_t values[] = {0, 0};  // no exposures
    xcb_create_gc(conn_, gc_, root_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
  }
  ~Painter() { xcb_disconnect(conn_); }

  // Fills a rectangle with 0x00RRGGBB and waits until the server has done it.
  void Fill(int x, int y, int width, int height, std::uint32_t rgb) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &r);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace tovrin::desktop::testing
