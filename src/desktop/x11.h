// The X11 desktop: three connections to one display (capture, input, clipboard).
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"
#include "desktop/desktop.h"
#include "desktop/x11_clipboard.h"
#include "desktop/x11_randr.h"

namespace tovrin::desktop {

// The display server's name for people, from the set-up vendor and the output name.
std::string serverName(const std::string& vendor, const std::string& outputName);

// Whether an extension is present on a connection (the reply is cached per connection).
bool extension(xcb_connection_t* conn, xcb_extension_t* ext);

// The accumulated damage box, x2 and y2 exclusive; empty when x1 >= x2 or y1 >= y2.
struct DamageBox {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool empty() const { return x1 >= x2 || y1 >= y2; }
  void add(int x, int y, int width, int height);
};

// What the capture reader shares with the desktop. The reader thread holds it too, so that a
// desktop that gave up waiting for its reader may go first.
struct CaptureWatch {
  // Set before the reader starts.
  xcb_window_t root = 0;
  std::uint8_t damageNotify = 0;  // the DAMAGE Notify event's code; 0 without damage accounting
  std::uint8_t xinputOpcode = 0;  // 0: no XInput 2

  // Held while events are taken off the connection and handled, by the reader or by a
  // caller after its reply: an event the server sent before a reply has been handled once
  // the caller has the reply and has taken the events. Taken before mu.
  base::Mutex events;
  base::Mutex mu;
  DamageBox box TOVRIN_GUARDED_BY(mu);
  std::function<void()> changed TOVRIN_GUARDED_BY(mu);
  std::function<void()> moved TOVRIN_GUARDED_BY(mu);
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> screenSize{0};  // width << 32 | height

  void setScreen(int width, int height) {
    screenSize = (static_cast<std::uint64_t>(width) << 32) | static_cast<std::uint32_t>(height);
  }
  void notifyChanged() {
    base::MutexLock lock(mu);
    if (changed) changed();
  }
  // Handles the events the connection has; read: also those its socket holds.
  void takeEvents(xcb_connection_t* conn, bool read);

 private:
  void handle(const xcb_generic_event_t* event);
};

// A reader's connection, closed by whichever of the desktop and the reader thread lets go
// of it last.
struct ReaderConnection {
  explicit ReaderConnection(xcb_connection_t* c) : conn(c) {}
  ~ReaderConnection() { xcb_disconnect(conn); }
  ReaderConnection(const ReaderConnection&) = delete;
  ReaderConnection& operator=(const ReaderConnection&) = delete;

  xcb_connection_t* const conn;
  base::Signal done;  // the reader has ended
};

// A straight-alpha pixel from a premultiplied one.
std::uint32_t unpremultiply(std::uint32_t pixel);

class X11Desktop final : public Desktop {
 public:
  static base::Result<std::unique_ptr<Desktop>> open(const std::string& name);
  ~X11Desktop() override;

  base::Status Button(int button, bool down) override;
  desktop::Capabilities Capabilities() override;
  base::Result<frame::WritableFrame> Capture() override;
  std::optional<std::string> Clipboard(std::chrono::nanoseconds timeout) override;
  std::uint64_t ClipboardSerial() override;
  void Close() override;
  std::optional<desktop::Cursor> Cursor() override;
  base::Status Key(const std::string& code, bool down, Modifiers mods) override;
  base::Status MovePointer(int x, int y) override;
  std::optional<Point> Pointer() override;
  void ReleaseAll() override;
  base::Status Resize(int width, int height) override;
  base::Status RestoreSize() override;
  desktop::Screen Screen() override;
  base::Status Scroll(double dx, double dy) override;
  base::Status SetClipboard(const std::string& text) override;
  double TakeDamage() override;
  bool OnChange(std::function<void()> changed) override;
  bool OnPointerMotion(std::function<void()> moved) override;
  void WakeScreen() override;

 private:
  X11Desktop() = default;

  void release();
  // Waits for both readers up to the bound; true when they have ended.
  bool awaitReaders(std::chrono::nanoseconds bound);
  // Joins the ended readers and closes the connections.
  void disconnect();
  // The readers' loops: they touch only what they are given, which they hold.
  static void watchCapture(std::shared_ptr<ReaderConnection> conn,
                           std::shared_ptr<CaptureWatch> watch);
  static void drain(std::shared_ptr<ReaderConnection> conn);
  // OnPointerMotion's selection, under connMu_ (shared); takes watch_->mu.
  bool selectMotion(std::function<void()> moved);
  void setScreen(int width, int height) { watch_->setScreen(width, height); }
  // One image of the screen at that size; under captureMu_ and connMu_ (shared).
  base::Result<frame::WritableFrame> grab(int width, int height);
  base::Status ensureShm(std::size_t size);
  void releaseShm();  // under captureMu_ and connMu_ (shared)
  void fakeInput(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  void click(std::uint8_t button);
  void restored();

  std::string name_;
  std::string vendor_;
  desktop::Capabilities caps_;
  std::once_flag closeOnce_;
  std::shared_ptr<CaptureWatch> watch_ = std::make_shared<CaptureWatch>();

  std::mutex captureMu_;
  xcb_connection_t* capture_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint32_t shmSeg_ = 0;
  int shmID_ = -1;
  std::uint8_t* shmData_ = nullptr;
  std::size_t shmSize_ = 0;
  bool useShm_ = false;
  std::vector<std::uint8_t> image_;
  std::uint32_t damage_ = 0;
  bool sizeEvents_ = false;  // the root window's size changes come as events

  // Raw pointer motion (XInput 2) on the capture connection (watch_->xinputOpcode), selected
  // only while someone listens: a mouse in use would otherwise wake the reader for nothing.
  bool selected_ TOVRIN_GUARDED_BY(watch_->mu) = false;
  std::string screenName_;
  std::atomic<bool> resizedFlag_{false};

  std::mutex inputMu_;
  xcb_connection_t* input_ = nullptr;
  std::set<std::uint8_t> held_;
  std::set<std::uint8_t> buttons_;
  double scrollX_ = 0, scrollY_ = 0;
  desktop::Cursor cursor_;
  bool haveDPMS_ = false;
  std::unique_ptr<Randr> randr_;
  std::unique_ptr<ClipboardWorker> clipboard_;

  // Guards the connections' lifetime: users hold it shared, the final disconnect
  // exclusively, so no request can race with freeing a connection.
  std::shared_mutex connMu_;
  bool disconnected_ = false;
  // The connections' owners; capture_ and input_ are theirs.
  std::shared_ptr<ReaderConnection> captureConn_, inputConn_;
  std::jthread captureReader_, inputReader_;
};

}  // namespace tovrin::desktop
