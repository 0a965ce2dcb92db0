// Access to the user's desktop: its screen, input devices, clipboard and display
// size, behind one interface. The X11 implementation is opened with Open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "frame/frame.h"

namespace tovrin::desktop {

// The kind of desktop session the user is in. Its name ("none", "x11", "wayland") is what the
// status and the service are told.
enum class SessionKind { none, x11, wayland };
std::string_view SessionKindName(SessionKind kind);

// What the current desktop allows; also shown in the agent's status.
struct Capabilities {
  bool Screen = false;
  bool Input = false;
  bool Resizable = false;
  SessionKind Session = SessionKind::none;
  std::string Server;  // human-readable display server name

  bool operator==(const Capabilities&) const = default;
};

// The screen geometry as last seen; reading it never talks to the server.
struct Screen {
  int Width = 0;
  int Height = 0;
  std::string Name;  // the resizable output's name, empty when none
  bool Resized = false;
};

// One cursor image, straight alpha, one 0xAARRGGBB word per pixel, row by row.
struct Cursor {
  std::uint64_t Serial = 0;
  int Width = 0;
  int Height = 0;
  int HotX = 0;
  int HotY = 0;
  std::vector<std::uint32_t> Pixels;
};

// The viewer's modifier keys that accompany a key event.
struct Modifiers {
  bool Present = false;  // the viewer sent modifier state at all
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;
};

struct Point {
  int X = 0;
  int Y = 0;
};

// Every operation may be called from any thread.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Presses or releases a mouse button by the browser's button index.
  virtual base::Status Button(int button, bool down) = 0;
  // After the desktop closed (or its server went away): all false, no session.
  virtual desktop::Capabilities Capabilities() = 0;
  // One full-screen image, valid until the next Capture; the caller may draw into it.
  virtual base::Result<frame::WritableFrame> Capture() = 0;
  // The CLIPBOARD selection as UTF-8 text; nothing when unreadable in time.
  virtual std::optional<std::string> Clipboard(std::chrono::nanoseconds timeout) = 0;
  // Count of clipboard changes made by other applications; 0 without a clipboard.
  virtual std::uint64_t ClipboardSerial() = 0;
  // Idempotent.
  virtual void Close() = 0;
  // The current cursor image; nothing when it cannot be read or is empty.
  virtual std::optional<desktop::Cursor> Cursor() = 0;
  // Presses or releases the key named by a browser key code ("KeyA"); unknown codes
  // are ignored.
  virtual base::Status Key(const std::string& code, bool down, Modifiers mods) = 0;
  virtual base::Status MovePointer(int x, int y) = 0;
  // The pointer position on the root window; nothing when unknown.
  virtual std::optional<Point> Pointer() = 0;
  // Releases every key and button still held through this desktop.
  virtual void ReleaseAll() = 0;
  virtual base::Status Resize(int width, int height) = 0;
  virtual base::Status RestoreSize() = 0;
  virtual desktop::Screen Screen() = 0;
  // Browser wheel deltas in pixels.
  virtual base::Status Scroll(double dx, double dy) = 0;
  virtual base::Status SetClipboard(const std::string& text) = 0;
  // Share of the screen changed since the last call, in [0, 1].
  virtual double TakeDamage() = 0;
  // Calls changed, on any thread, when the screen may have changed or the pointer was
  // moved through this desktop; it replaces the one given before. False when this
  // desktop cannot tell, and its screen must be looked at on every frame.
  virtual bool OnChange(std::function<void()> changed) = 0;
  // Calls moved, on any thread, when the pointer moves by any hand, the person at the
  // computer's included; it replaces the one given before, and an empty one ends the
  // watch. False when this desktop cannot tell, and the pointer must be asked for.
  virtual bool OnPointerMotion(std::function<void()> moved) {
    (void)moved;
    return false;
  }
  // Ends the screen saver and powers the monitor on.
  virtual void WakeScreen() = 0;
};

// Opens the X11 desktop on a display such as ":0".
base::Result<std::unique_ptr<Desktop>> Open(const std::string& display);

// The default screen's size in pixels, through a short connection.
base::Result<std::pair<int, int>> ScreenSize(const std::string& display);

// Where to look for a display when none is given.
struct DisplaySearch {
  std::string socketDir = "/tmp/.X11-unix";
};

// The display to use and the session kind; preferred is the --display option, empty when
// not given.
std::pair<std::string, SessionKind> FindDisplay(const std::string& preferred,
                                                const DisplaySearch& search = {});

// Open, retried once with the display manager's authority file when refused; a
// successful retry leaves XAUTHORITY set for the whole process.
base::Result<std::unique_ptr<Desktop>> OpenWithFallbackAuthority(const std::string& display);

}  // namespace tovrin::desktop
