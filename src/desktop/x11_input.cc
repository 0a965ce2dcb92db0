// XTEST input, pointer position and cursor image over the input connection.
#include <xcb/dpms.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>

#include "desktop/x11.h"
#include "desktop/x11_keys.h"
#include "desktop/x11_util.h"

namespace tovrin::desktop {
namespace {

constexpr std::uint8_t kKeyPress = 2, kKeyRelease = 3, kButtonPress = 4, kButtonRelease = 5,
                       kMotion = 6;
constexpr double kClick = 60;  // browser pixels per wheel click
constexpr double kMaxWheel = 600;

// Left and right X key codes of Ctrl, Shift, Alt and Meta, in the order they are synced.
constexpr std::uint8_t kModifierKeys[4][2] = {{37, 105}, {50, 62}, {64, 108}, {133, 134}};

bool isModifier(std::uint8_t keycode) {
  for (const auto& pair : kModifierKeys) {
    if (keycode == pair[0] || keycode == pair[1]) return true;
  }
  return false;
}

std::uint8_t xButton(int button) {
  switch (button) {
    case 1:
      return 2;
    case 2:
      return 3;
    default:
      return 1;
  }
}

double sanitise(double delta) {
  if (!std::isfinite(delta)) return 0;
  return std::clamp(delta, -kMaxWheel, kMaxWheel);
}

base::Error noXtest() { return base::Error("no XTEST"); }

}  // namespace

std::uint32_t unpremultiply(std::uint32_t pixel) {
  std::uint32_t alpha = pixel >> 24;
  if (alpha == 0 || alpha == 255) return pixel;
  std::uint32_t out = alpha << 24;
  for (int shift : {16, 8, 0}) {
    std::uint32_t c = (pixel >> shift) & 0xff;
    out |= std::min<std::uint32_t>(255, c * 255 / alpha) << shift;
  }
  return out;
}

// Callers hold connMu_ shared and have checked disconnected_.
void X11Desktop::fakeInput(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(input_, type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
}

void X11Desktop::click(std::uint8_t button) {
  fakeInput(kButtonPress, button);
  fakeInput(kButtonRelease, button);
}

base::Status X11Desktop::MovePointer(int x, int y) {
  if (!caps_.Input) return noXtest();
  std::shared_lock conns(connMu_);
  if (disconnected_) return base::Error("display closed");
  fakeInput(kMotion, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  xcb_flush(input_);
  conns.unlock();
  watch_
      ->notifyChanged();  // a moved pointer changes no pixels, but a picture with the cursor in it
  return {};
}

base::Status X11Desktop::Button(int button, bool down) {
  if (!caps_.Input) return noXtest();
  std::lock_guard lock(inputMu_);
  std::shared_lock conns(connMu_);
  if (disconnected_) return base::Error("display closed");
  std::uint8_t b = xButton(button);
  if (down) {
    buttons_.insert(b);
  } else {
    buttons_.erase(b);
  }
  fakeInput(down ? kButtonPress : kButtonRelease, b);
  xcb_flush(input_);
  return {};
}

base::Status X11Desktop::Scroll(double dx, double dy) {
  if (!caps_.Input) return noXtest();
  dx = sanitise(dx);
  dy = sanitise(dy);
  std::lock_guard lock(inputMu_);
  std::shared_lock conns(connMu_);
  if (disconnected_) return base::Error("display closed");
  scrollY_ = std::clamp(scrollY_ + dy, -kMaxWheel, kMaxWheel);
  scrollX_ = std::clamp(scrollX_ + dx, -kMaxWheel, kMaxWheel);
  for (; scrollY_ >= kClick; scrollY_ -= kClick) click(5);
  for (; scrollY_ <= -kClick; scrollY_ += kClick) click(4);
  for (; scrollX_ >= kClick; scrollX_ -= kClick) click(7);
  for (; scrollX_ <= -kClick; scrollX_ += kClick) click(6);
  xcb_flush(input_);
  return {};
}

base::Status X11Desktop::Key(const std::string& code, bool down, Modifiers mods) {
  if (!caps_.Input) return noXtest();
  std::optional<int> number = keyNumber(code);
  if (!number) return {};
  std::lock_guard lock(inputMu_);
  std::shared_lock conns(connMu_);
  if (disconnected_) return base::Error("display closed");
  auto keycode = static_cast<std::uint8_t>(*number + 8);
  if (!down) {
    if (held_.erase(keycode) > 0) {
      fakeInput(kKeyRelease, keycode);
      xcb_flush(input_);
    }
    return {};
  }
  // Bring the server's modifiers in line with the viewer's for this one key press.
  std::vector<std::uint8_t> synthetic;
  if (mods.Present && !isModifier(keycode)) {
    const bool wanted[4] = {mods.Ctrl, mods.Shift, mods.Alt, mods.Meta};
    for (int i = 0; i < 4; ++i) {
      auto [left, right] = kModifierKeys[i];
      if (wanted[i] && !held_.contains(left) && !held_.contains(right)) {
        fakeInput(kKeyPress, left);
        synthetic.push_back(left);
      }
    }
  }
  held_.insert(keycode);
  fakeInput(kKeyPress, keycode);
  for (auto it = synthetic.rbegin(); it != synthetic.rend(); ++it) fakeInput(kKeyRelease, *it);
  xcb_flush(input_);
  return {};
}

void X11Desktop::ReleaseAll() {
  if (!caps_.Input) return;
  std::lock_guard lock(inputMu_);
  std::shared_lock conns(connMu_);
  if (!disconnected_) {
    for (std::uint8_t key : held_) fakeInput(kKeyRelease, key);
    for (std::uint8_t button : buttons_) fakeInput(kButtonRelease, button);
    xcb_flush(input_);
  }
  held_.clear();
  buttons_.clear();
  scrollX_ = scrollY_ = 0;
}

void X11Desktop::WakeScreen() {
  std::shared_lock conns(connMu_);
  if (disconnected_) return;
  xcb_force_screen_saver(input_, XCB_SCREEN_SAVER_RESET);
  if (haveDPMS_) xcb_dpms_force_level(input_, XCB_DPMS_DPMS_MODE_ON);
  xcb_flush(input_);
}

std::optional<Point> X11Desktop::Pointer() {
  std::shared_lock conns(connMu_);
  if (disconnected_) return std::nullopt;
  auto reply = request(input_, xcb_query_pointer(input_, root_), xcb_query_pointer_reply);
  if (!reply || !(*reply)->same_screen) return std::nullopt;
  return Point{(*reply)->root_x, (*reply)->root_y};
}

std::optional<desktop::Cursor> X11Desktop::Cursor() {
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply;
  {
    std::shared_lock conns(connMu_);
    if (disconnected_) return std::nullopt;
    auto r =
        request(input_, xcb_xfixes_get_cursor_image(input_), xcb_xfixes_get_cursor_image_reply);
    if (!r) return std::nullopt;
    reply = std::move(*r);
  }
  if (reply->width == 0 || reply->height == 0) return std::nullopt;
  std::lock_guard lock(inputMu_);
  if (reply->cursor_serial == cursor_.Serial && !cursor_.Pixels.empty()) return cursor_;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  desktop::Cursor cursor{.Serial = reply->cursor_serial,
                         .Width = reply->width,
                         .Height = reply->height,
                         .HotX = reply->xhot,
                         .HotY = reply->yhot,
                         .Pixels = {}};
  cursor.Pixels.reserve(count);
  for (int i = 0; i < count; ++i) cursor.Pixels.push_back(unpremultiply(pixels[i]));
  cursor_ = cursor;
  return cursor;
}

}  // namespace tovrin::desktop
