#include "desktop/x11.h"

#include <sys/socket.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "base/log.h"
#include "desktop/x11_util.h"

namespace tovrin::desktop {

using base::Errorf;

namespace {

// Every Open in the process runs one at a time.
std::mutex openMu;

// The capture reader learns of the display's end here; so does Close.
void stopReading(xcb_connection_t* conn) {
  if (conn != nullptr) shutdown(xcb_get_file_descriptor(conn), SHUT_RD);
}

// The pixmap format of the root depth decides whether frames can be used as they come.
bool usableDepth(const xcb_setup_t* setup, std::uint8_t depth) {
  auto it = xcb_setup_pixmap_formats_iterator(setup);
  for (; it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) {
      return (depth == 24 || depth == 32) && it.data->bits_per_pixel == 32;
    }
  }
  return false;
}

}  // namespace

std::string serverName(const std::string& vendor, const std::string& outputName) {
  static const std::pair<const char*, const char*> known[] = {
      {"VNC", "TigerVNC"},
      {"DUMMY", "Xorg dummy display"},
      {"rdp", "xrdp"},
      {"Virtual", "Xorg virtual display"},
  };
  for (const auto& [prefix, server] : known) {
    if (outputName.starts_with(prefix)) return server;
  }
  return vendor.empty() ? "X server" : vendor;
}

bool extension(xcb_connection_t* conn, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(conn, ext);
  return reply != nullptr && reply->present;
}

base::Result<std::unique_ptr<Desktop>> Open(const std::string& display) {
  return X11Desktop::open(display);
}

base::Result<std::pair<int, int>> ScreenSize(const std::string& display) {
  auto conn = connectDisplay(display);
  if (!conn) return conn.error();
  const xcb_screen_t* screen = defaultScreen(conn->get());
  if (screen == nullptr) return Errorf("connect {}: no screen", display);
  return std::pair<int, int>{screen->width_in_pixels, screen->height_in_pixels};
}

base::Result<std::unique_ptr<Desktop>> X11Desktop::open(const std::string& name) {
  std::lock_guard lock(openMu);
  if (name.empty()) return base::Error("no X display");

  auto capture = connectDisplay(name);
  if (!capture) return capture.error();
  const xcb_setup_t* setup = xcb_get_setup(capture->get());
  const xcb_screen_t* screen = defaultScreen(capture->get());
  if (screen == nullptr) return Errorf("connect {}: no screen", name);
  if (!usableDepth(setup, screen->root_depth)) {
    return Errorf("display {} uses {}-bit colour; Tovrin needs 24-bit colour", name,
                  screen->root_depth);
  }
  auto input = connectDisplay(name);
  if (!input) return input.error();
  auto clipboardConn = connectDisplay(name);

  std::unique_ptr<X11Desktop> d(new X11Desktop());
  d->name_ = name;
  d->vendor_.assign(xcb_setup_vendor(setup), xcb_setup_vendor_length(setup));
  d->root_ = screen->root;
  d->setScreen(screen->width_in_pixels, screen->height_in_pixels);
  d->caps_ = {.Screen = true,
              .Input = false,
              .Resizable = false,
              .Session = SessionKind::x11,
              .Server = ""};
  d->captureConn_ = std::make_shared<ReaderConnection>(capture->release());
  d->inputConn_ = std::make_shared<ReaderConnection>(input->release());
  d->capture_ = d->captureConn_->conn;
  d->input_ = d->inputConn_->conn;

  xcb_connection_t* c = d->capture_;
  d->useShm_ = extension(c, &xcb_shm_id);
  bool damage = extension(c, &xcb_damage_id);
  bool captureFixes = damage && extension(c, &xcb_xfixes_id);
  xcb_connection_t* in = d->input_;
  bool xtest = extension(in, &xcb_test_id);
  bool inputFixes = extension(in, &xcb_xfixes_id);
  d->haveDPMS_ = extension(in, &xcb_dpms_id);
  bool randr = extension(in, &xcb_randr_id);
  bool clipboardFixes = clipboardConn && extension(clipboardConn->get(), &xcb_xfixes_id);

  if (damage && captureFixes) {
    auto version =
        makeReply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    auto fixes = version ? makeReply(xcb_xfixes_query_version_reply(
                               c, xcb_xfixes_query_version(c, 5, 0), nullptr))
                         : nullptr;
    if (fixes) {
      std::uint32_t id = xcb_generate_id(c);
      if (checked(c, xcb_damage_create_checked(c, id, d->root_,
                                               XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX))) {
        d->damage_ = id;
      }
    }
  }
  if (extension(c, &xcb_input_id)) {
    auto version = makeReply(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (version && version->major_version >= 2) {
      d->watch_->xinputOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    }
  }
  d->watch_->root = d->root_;
  if (d->damage_ != 0) {
    d->watch_->damageNotify =
        xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
  }
  // The root window's size changes come to the capture reader, which keeps Screen current
  // without a request per frame.
  const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (auto s = checked(
          c, xcb_change_window_attributes_checked(c, d->root_, XCB_CW_EVENT_MASK, &structure));
      !s) {
    // Captures then ask for the size each time.
    base::Logf("watch the screen size: {}", s.error());
  } else {
    d->sizeEvents_ = true;
  }
  d->captureReader_ = std::jthread(watchCapture, d->captureConn_, d->watch_);

  if (xtest) {
    auto version =
        makeReply(xcb_test_get_version_reply(in, xcb_test_get_version(in, 2, 2), nullptr));
    d->caps_.Input = version != nullptr;
  }
  if (inputFixes) {
    makeReply(xcb_xfixes_query_version_reply(in, xcb_xfixes_query_version(in, 5, 0), nullptr));
  }
  d->randr_ = std::make_unique<Randr>(in, d->root_, randr);
  d->caps_.Resizable = d->randr_->ok();
  d->screenName_ = d->randr_->name();
  d->caps_.Server = serverName(d->vendor_, d->screenName_);
  d->inputReader_ = std::jthread(drain, d->inputConn_);

  if (!clipboardConn) {
    base::Logf("clipboard unavailable on {}: {}", name, clipboardConn.error());
  } else {
    auto worker = ClipboardWorker::start(clipboardConn->release(), clipboardFixes);
    if (!worker) {
      base::Logf("clipboard unavailable on {}: {}", name, worker.error());
    } else {
      d->clipboard_ = std::move(*worker);
    }
  }
  return std::unique_ptr<Desktop>(std::move(d));
}

X11Desktop::~X11Desktop() {
  Close();
  clipboard_.reset();
  if (disconnected_) return;
  // The readers did not end when the desktop closed. One more bounded wait, then they are
  // left to end by themselves: the agent's exit must not hang on them. What they touch is
  // theirs as well, and the last of them to go closes its connection.
  if (awaitReaders(std::chrono::seconds(2))) {
    disconnect();
    return;
  }
  base::Logf("readers of {} did not stop in time; leaving them", name_);
  captureReader_.detach();
  inputReader_.detach();
}

desktop::Capabilities X11Desktop::Capabilities() {
  if (watch_->closed) return {};
  return caps_;
}

desktop::Screen X11Desktop::Screen() {
  std::uint64_t size = watch_->screenSize;
  return {.Width = static_cast<int>(size >> 32),
          .Height = static_cast<int>(size & 0xffffffff),
          .Name = screenName_,
          .Resized = resizedFlag_};
}

void X11Desktop::Close() {
  watch_->closed = true;
  std::call_once(closeOnce_, [this] { release(); });
}

void X11Desktop::release() {
  ReleaseAll();
  if (resizedFlag_) {
    if (auto s = RestoreSize(); !s) base::Logf("restore display size: {}", s.error());
  }
  if (clipboard_) clipboard_->close();
  {
    std::lock_guard lock(captureMu_);
    std::shared_lock conns(connMu_);
    releaseShm();
  }
  {
    std::shared_lock lock(connMu_);
    xcb_flush(input_);
    stopReading(input_);
    stopReading(capture_);
  }
  bool readersDone = awaitReaders(std::chrono::seconds(2));
  if (clipboard_ && !clipboard_->wait(std::chrono::seconds(2))) {
    base::Logf("clipboard of {} did not stop in time", name_);
  }
  if (!readersDone) {
    // The destructor waits once more, then leaves them.
    base::Logf("readers of {} did not stop in time", name_);
    return;
  }
  disconnect();
}

bool X11Desktop::awaitReaders(std::chrono::nanoseconds bound) {
  // Both readers were told to stop at the same moment, so they share one bound: two waits
  // of their own would let a slow first one double it.
  auto end = std::chrono::steady_clock::now() + bound;
  auto left = [&] { return end - std::chrono::steady_clock::now(); };
  return inputConn_->done.WaitFor(left()) && captureConn_->done.WaitFor(left());
}

void X11Desktop::disconnect() {
  captureReader_ = {};
  inputReader_ = {};
  std::unique_lock lock(connMu_);
  disconnected_ = true;
  captureConn_.reset();
  inputConn_.reset();
}

base::Status X11Desktop::SetClipboard(const std::string& text) {
  if (!clipboard_) return base::Error("no clipboard");
  return clipboard_->set(text);
}

std::optional<std::string> X11Desktop::Clipboard(std::chrono::nanoseconds timeout) {
  if (!clipboard_) return std::nullopt;
  return clipboard_->read(timeout);
}

std::uint64_t X11Desktop::ClipboardSerial() { return clipboard_ ? clipboard_->serial() : 0; }

base::Status X11Desktop::Resize(int width, int height) {
  if (!caps_.Resizable) return base::Error("this display can't be resized");
  ReleaseAll();
  std::shared_lock conns(connMu_);
  if (disconnected_) return base::Error("display closed");
  if (auto s = randr_->resize(width, height); !s) {
    restored();
    return s;
  }
  resizedFlag_ = true;
  setScreen(width, height);
  return {};
}

base::Status X11Desktop::RestoreSize() {
  if (!resizedFlag_) return {};
  ReleaseAll();
  std::shared_lock conns(connMu_);
  if (disconnected_) return base::Error("display closed");
  base::Status status = randr_->restore();
  restored();
  return status;
}

// Follows what the server reports after a restore or a failed resize.
void X11Desktop::restored() {
  resizedFlag_ = randr_->modified();
  auto geometry = request(input_, xcb_get_geometry(input_, root_), xcb_get_geometry_reply);
  if (geometry) setScreen((*geometry)->width, (*geometry)->height);
}

void X11Desktop::drain(std::shared_ptr<ReaderConnection> conn) {
  while (xcb_generic_event_t* event = xcb_wait_for_event(conn->conn)) free(event);
  conn->done.Raise();
}

}  // namespace tovrin::desktop
