#include "rig/x_watch.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tovrin::rig {

namespace {

int wholePixels(xcb_input_fp1616_t v) { return v >> 16; }

// A connection to the display and the root window of its default screen; throws, naming
// the asker, when there is none.
xcb_connection_t* connect(const std::string& display, const char* who, xcb_window_t& root) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    throw std::runtime_error(std::string(who) + ": cannot connect to " + display);
  }
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&roots);
  root = roots.data->root;
  return c;
}

// The Short() texts of the presses and releases among the events.
std::vector<std::string> presses(const std::vector<XInputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind != XInputEvent::Motion) out.push_back(e.Short());
  }
  return out;
}

}  // namespace

std::string XInputEvent::Short() const {
  switch (kind) {
    case KeyPress:
      return "kp" + std::to_string(detail);
    case KeyRelease:
      return "kr" + std::to_string(detail);
    case ButtonPress:
      return "bp" + std::to_string(detail);
    case ButtonRelease:
      return "br" + std::to_string(detail);
    case Motion:
      break;
  }
  return "m";
}

XInputWatch::XInputWatch(const std::string& display, Presses presses) {
  c_ = connect(display, "x watch", root_);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_input_id);
  auto* version = ext && ext->present ? xcb_input_xi_query_version_reply(
                                            c_, xcb_input_xi_query_version(c_, 2, 2), nullptr)
                                      : nullptr;
  bool xi22 = version && (version->major_version > 2 ||
                          (version->major_version == 2 && version->minor_version >= 2));
  std::free(version);
  if (!xi22) {
    xcb_disconnect(c_);
    throw std::runtime_error("x watch: no XInput 2.2 on " + display);
  }
  opcode_ = ext->major_opcode;

  const std::uint32_t pressMask =
      presses == Presses::Delivered
          ? XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
                XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE
          : XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_MOTION | pressMask};
  xcb_generic_error_t* error =
      xcb_request_check(c_, xcb_input_xi_select_events_checked(c_, root_, 1, &mask.head));
  if (error) {
    std::free(error);
    xcb_disconnect(c_);
    throw std::runtime_error("x watch: cannot select input events on " + display);
  }
  if (pipe(stop_) != 0) {
    xcb_disconnect(c_);
    throw std::runtime_error("x watch: pipe");
  }
  reader_ = std::thread([this] { read(); });
}

XInputWatch::~XInputWatch() {
  (void)!write(stop_[1], "x", 1);
  reader_.join();
  close(stop_[0]);
  close(stop_[1]);
  xcb_disconnect(c_);
}

void XInputWatch::read() {
  pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (!xcb_connection_has_error(c_)) {
    // A reply read by Pointer() on another thread can queue events without waking the
    // descriptor: look again after a short while in any case.
    poll(fds, 2, 20);
    if (fds[1].revents) return;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
      if ((e->response_type & 0x7f) == XCB_GE_GENERIC && ge->extension == opcode_) {
        // Key and button events share one layout, and so do their raw forms.
        auto* d = reinterpret_cast<xcb_input_button_press_event_t*>(e);
        auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(e);
        XInputEvent seen;
        seen.seen = std::chrono::system_clock::now();
        // The raw forms are numbered in the same order as key and button events.
        int type = ge->event_type;
        bool received = type >= XCB_INPUT_RAW_KEY_PRESS && type <= XCB_INPUT_RAW_BUTTON_RELEASE;
        if (received) type += XCB_INPUT_KEY_PRESS - XCB_INPUT_RAW_KEY_PRESS;
        switch (type) {
          case XCB_INPUT_KEY_PRESS:
            seen.kind = XInputEvent::KeyPress;
            break;
          case XCB_INPUT_KEY_RELEASE:
            seen.kind = XInputEvent::KeyRelease;
            break;
          case XCB_INPUT_BUTTON_PRESS:
            seen.kind = XInputEvent::ButtonPress;
            break;
          case XCB_INPUT_BUTTON_RELEASE:
            seen.kind = XInputEvent::ButtonRelease;
            break;
          default:
            seen.kind = XInputEvent::Motion;
            break;
        }
        if (received) {
          seen.detail = static_cast<int>(raw->detail);
        } else {
          seen.detail = seen.kind == XInputEvent::Motion ? 0 : static_cast<int>(d->detail);
          seen.modifiers = d->mods.effective;
          seen.x = wholePixels(d->root_x);
          seen.y = wholePixels(d->root_y);
        }
        {
          std::lock_guard lock(mu_);
          events_.push_back(seen);
        }
        changed_.notify_all();
      }
      std::free(e);
    }
  }
}

std::size_t XInputWatch::Mark() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::vector<XInputEvent> XInputWatch::after(std::size_t mark) const {
  if (mark >= events_.size()) return {};
  return {events_.begin() + static_cast<std::ptrdiff_t>(mark), events_.end()};
}

std::vector<XInputEvent> XInputWatch::Since(std::size_t mark) const {
  std::lock_guard lock(mu_);
  return after(mark);
}

std::vector<std::string> XInputWatch::PressesSince(std::size_t mark) const {
  return presses(Since(mark));
}

bool XInputWatch::WaitFor(std::size_t mark,
                          const std::function<bool(const std::vector<XInputEvent>&)>& cond,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return cond(after(mark)); });
}

std::optional<std::size_t> XInputWatch::WaitForPress(std::size_t mark, const std::string& what,
                                                     std::chrono::milliseconds timeout) const {
  std::optional<std::size_t> at;
  WaitFor(
      mark,
      [&](const std::vector<XInputEvent>& after) {
        for (std::size_t i = 0; i < after.size(); ++i) {
          if (after[i].kind != XInputEvent::Motion && after[i].Short() == what) {
            at = mark + i;
            return true;
          }
        }
        return false;
      },
      timeout);
  return at;
}

bool XInputWatch::WaitForPresses(std::size_t mark, std::size_t n,
                                 std::chrono::milliseconds timeout) const {
  return WaitFor(
      mark,
      [n](const std::vector<XInputEvent>& after) {
        return static_cast<std::size_t>(
                   std::count_if(after.begin(), after.end(),
                                 [](const auto& e) { return e.kind != XInputEvent::Motion; })) >= n;
      },
      timeout);
}

std::optional<std::pair<int, int>> XInputWatch::Pointer() const {
  auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
  if (!reply) return std::nullopt;
  std::optional<std::pair<int, int>> at;
  if (reply->same_screen) at = std::pair<int, int>(reply->root_x, reply->root_y);
  std::free(reply);
  return at;
}

InputBatches::InputBatches(const std::string& display, std::function<void(int, int)> move)
    : watch_(display, XInputWatch::Presses::Received),
      move_(std::move(move)),
      mark_(watch_.Mark()) {}

std::optional<std::vector<std::string>> InputBatches::Next() {
  // A spot the pointer is not at, or the move would bring no motion.
  std::pair<int, int> spot{1 + spot_++ % 500, 7};
  if (watch_.Pointer() == spot) spot.first = 1 + spot_++ % 500;
  move_(spot.first, spot.second);
  std::optional<std::size_t> end;
  watch_.WaitFor(mark_, [&](const std::vector<XInputEvent>& after) {
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i].kind == XInputEvent::Motion && std::pair(after[i].x, after[i].y) == spot) {
        end = mark_ + i;
        return true;
      }
    }
    return false;
  });
  if (!end) return std::nullopt;
  std::vector<XInputEvent> batch = watch_.Since(mark_);
  batch.resize(*end - mark_);
  mark_ = *end + 1;
  return presses(batch);
}

RootCursor::RootCursor(const std::string& display) {
  c_ = connect(display, "root cursor", root_);
  std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
}

RootCursor::~RootCursor() { xcb_disconnect(c_); }

void RootCursor::Set(int glyph) {
  xcb_font_t font = xcb_generate_id(c_);
  xcb_open_font(c_, font, 6, "cursor");
  xcb_cursor_t cursor = xcb_generate_id(c_);
  // The glyph in black with its mask, the next one, in white.
  xcb_create_glyph_cursor(c_, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff,
                          0xffff);
  xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
  xcb_close_font(c_, font);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::optional<RootCursor::Image> RootCursor::Shown() const {
  auto* r = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
  if (!r) return std::nullopt;
  Image image{r->width, r->height, r->xhot, r->yhot};
  std::free(r);
  return image;
}

ClipboardOwner::ClipboardOwner(const std::string& display, const std::string& text) {
  std::string file = dir_ / "copied";
  WriteText(file, text);
  // -quiet keeps xclip in the foreground, serving the selection until it loses it.
  xclip_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/xclip", "-selection", "clipboard", "-i", "-quiet", file},
      EnvChanges{"DISPLAY=" + display});
}

std::optional<std::string> ClipboardText(const std::string& display) {
  auto r = RunProcess({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"},
                      {"DISPLAY=" + display}, "", std::chrono::seconds(5));
  if (r.status != 0) return std::nullopt;
  return r.out;
}

}  // namespace tovrin::rig
