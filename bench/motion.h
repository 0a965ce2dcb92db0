// Motion on an X screen for the benchmarks that need a picture that keeps changing.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace tovrin::bench {

// Random rectangles all over the root window, 30 times a second, until stopped.
class Motion {
 public:
  explicit Motion(const std::string& display)
      : task_([display](std::stop_token stop) {
          xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
          const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
          xcb_gcontext_t gc = xcb_generate_id(c);
          xcb_create_gc(c, gc, s->root, 0, nullptr);
          std::mt19937 random(7);
          while (!stop.stop_requested()) {
            for (int i = 0; i < 40; ++i) {
              std::uint32_t rgb = random() & 0xffffff;
              xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
              xcb_rectangle_t r{static_cast<int16_t>(random() % s->width_in_pixels),
                                static_cast<int16_t>(random() % s->height_in_pixels), 400, 300};
              xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
            }
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
          }
          xcb_disconnect(c);
        }) {}

 private:
  std::jthread task_;
};

}  // namespace tovrin::bench
