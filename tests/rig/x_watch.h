// What an X display shows another client of its input and its clipboard: the key and button
// presses the server delivers (XInput 2 device events of the master devices on the root
// window, with the modifier state and the pointer position of each) or, for a test of what
// a client sent, all it received (their raw events), the pointer position, and the
// CLIPBOARD selection through xclip, as any application would own or read it.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rig/process.h"

namespace tovrin::rig {

struct XInputEvent {
  enum Kind { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion };
  Kind kind = Motion;
  int detail = 0;  // key code or button number; 0 for motion
  // The server's effective modifier state (X's ShiftMask, ...) and the position on the root
  // window; 0 for presses and releases watched as received.
  unsigned modifiers = 0;
  int x = 0, y = 0;
  std::chrono::system_clock::time_point seen;  // when this client read it

  // "kp38", "kr38", "bp1", "br1" or "m", for readable comparisons.
  std::string Short() const;
};

// X's modifier masks as the test rig's X servers map them.
inline constexpr unsigned kShiftMask = 1, kControlMask = 4, kMod1Mask = 8, kMod4Mask = 64;

class XInputWatch {
 public:
  // Which presses and releases the watch reads: those the server delivers to clients, or
  // all it received (its raw events), including those it delivers to no one, such as a
  // second press of a key already held. Motion is always as delivered.
  enum class Presses { Delivered, Received };

  // Connects to the display and starts watching; throws when the server has no XInput 2.2.
  explicit XInputWatch(const std::string& display, Presses presses = Presses::Delivered);
  ~XInputWatch();
  XInputWatch(const XInputWatch&) = delete;
  XInputWatch& operator=(const XInputWatch&) = delete;

  // How many events came so far: a mark to look at what comes after.
  std::size_t Mark() const;
  // The events after a mark.
  std::vector<XInputEvent> Since(std::size_t mark) const;
  // The same as Short() texts, without motion.
  std::vector<std::string> PressesSince(std::size_t mark) const;
  // Waits until the events after the mark satisfy the condition; false after the timeout.
  // The condition runs under the watch's lock: it must not call the watch.
  bool WaitFor(std::size_t mark, const std::function<bool(const std::vector<XInputEvent>&)>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a press or release with that Short() text comes after the mark; its
  // index among the events, or nothing after the timeout.
  std::optional<std::size_t> WaitForPress(
      std::size_t mark, const std::string& what,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Waits until at least n presses and releases came after the mark.
  bool WaitForPresses(std::size_t mark, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The pointer on the root window, asked of the server now.
  std::optional<std::pair<int, int>> Pointer() const;

 private:
  void read();
  // The events after the mark; mu_ held.
  std::vector<XInputEvent> after(std::size_t mark) const;

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint8_t opcode_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<XInputEvent> events_;
  std::thread reader_;
};

// The presses and releases a client's own input brought, batch by batch. After each batch
// the client moves the pointer (move(x, y), on the connection that carries its input): the
// server handles one connection's requests in order, so once that motion arrives, so has
// everything the batch sent before it.
class InputBatches {
 public:
  // Throws as XInputWatch does.
  InputBatches(const std::string& display, std::function<void(int x, int y)> move);

  // The Short() texts of the presses and releases since the last batch; nothing when the
  // end mark did not arrive in time.
  std::optional<std::vector<std::string>> Next();

 private:
  XInputWatch watch_;  // what the server received
  std::function<void(int, int)> move_;
  std::size_t mark_;
  int spot_ = 0;
};

// The root window's cursor, set by a client that stays, as a running application's would
// be (the server refuses to show anyone a cursor whose client has gone, as xsetroot's).
class RootCursor {
 public:
  // Glyphs of the X cursor font.
  static constexpr int kLeftPtr = 68, kWatch = 150;

  explicit RootCursor(const std::string& display);
  ~RootCursor();
  RootCursor(const RootCursor&) = delete;
  RootCursor& operator=(const RootCursor&) = delete;

  // Shows the glyph over the root window; returns once the server has done it.
  void Set(int glyph);

  struct Image {
    int width = 0, height = 0, hotX = 0, hotY = 0;
    bool operator==(const Image&) const = default;
  };
  // The cursor the display shows now, as XFixes tells it.
  std::optional<Image> Shown() const;

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// Owns the display's CLIPBOARD with this text, as an application that copied it, until
// this goes or another client takes the selection. Throws when xclip cannot start.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, const std::string& text);

 private:
  TempDir dir_;
  std::unique_ptr<Child> xclip_;
};

// The CLIPBOARD text as an application reads it (UTF8_STRING), or nothing when no one
// gives it.
std::optional<std::string> ClipboardText(const std::string& display);

}  // namespace tovrin::rig
