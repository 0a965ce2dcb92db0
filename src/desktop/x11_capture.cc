// Screen images over MIT-SHM or plain requests, and damage accounting.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "desktop/x11.h"
#include "desktop/x11_util.h"

namespace tovrin::desktop {

using base::Error;

namespace {

// One plain reply carries at most this much.
constexpr std::size_t kBandBytes = 4 << 20;

}  // namespace

void DamageBox::add(int x, int y, int width, int height) {
  if (x1 < x2) {
    x1 = std::min(x1, x);
    y1 = std::min(y1, y);
    x2 = std::max(x2, x + width);
    y2 = std::max(y2, y + height);
  } else {
    *this = {x, y, x + width, y + height};
  }
}

base::Result<frame::WritableFrame> X11Desktop::Capture() {
  std::lock_guard lock(captureMu_);
  std::shared_lock conns(connMu_);
  if (watch_->closed || disconnected_) return Error("display closed");
  xcb_connection_t* c = capture_;
  if (!sizeEvents_) {
    auto geometry = request(c, xcb_get_geometry(c, root_), xcb_get_geometry_reply);
    if (!geometry) return Error::Wrap("screen size", geometry.error());
    setScreen((*geometry)->width, (*geometry)->height);
  }
  // The size the server's notices told. A notice sent before the image's reply is in hand
  // once the reply is: taken then, a new size is grabbed again, so that a capture after a
  // resize has the new size without a request of its own on every frame.
  const desktop::Screen before = Screen();
  auto frame = grab(before.Width, before.Height);
  watch_->takeEvents(c, false);
  const desktop::Screen after = Screen();
  if (after.Width == before.Width && after.Height == before.Height) return frame;
  frame = grab(after.Width, after.Height);
  watch_->takeEvents(c, false);
  return frame;
}

base::Result<frame::WritableFrame> X11Desktop::grab(int width, int height) {
  xcb_connection_t* c = capture_;
  std::size_t size = static_cast<std::size_t>(width) * height * 4;
  if (useShm_) {
    if (auto s = ensureShm(size); !s) {
      base::Logf("shared memory capture off: {}", s.error());
      useShm_ = false;
    }
  }
  if (useShm_) {
    auto image = request(c,
                         xcb_shm_get_image(c, root_, 0, 0, width, height, 0xffffffff,
                                           XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
                         xcb_shm_get_image_reply);
    if (!image) return Error::Wrap("capture", image.error());
    return frame::WritableFrame{
        .Pix = {shmData_, size}, .Width = width, .Height = height, .Stride = width * 4};
  }

  // The buffer only grows, so a steady screen allocates nothing.
  if (image_.size() < size) image_ = std::vector<std::uint8_t>(size);
  std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  int rows = static_cast<int>(std::max<std::size_t>(1, kBandBytes / rowBytes));
  for (int y = 0; y < height; y += rows) {
    int band = std::min(rows, height - y);
    auto reply = request(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, y, width, band, 0xffffffff),
        xcb_get_image_reply);
    if (!reply) return Error::Wrap("capture", reply.error());
    std::size_t offset = y * rowBytes;
    std::size_t n = std::min<std::size_t>(xcb_get_image_data_length(reply->get()), size - offset);
    std::memcpy(image_.data() + offset, xcb_get_image_data(reply->get()), n);
  }
  return frame::WritableFrame{
      .Pix = {image_.data(), size}, .Width = width, .Height = height, .Stride = width * 4};
}

base::Status X11Desktop::ensureShm(std::size_t size) {
  if (shmData_ != nullptr && shmSize_ >= size) return {};
  releaseShm();
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return base::SystemError("shmget");
  void* data = shmat(id, nullptr, 0);
  // shmat's error value is the address -1.
  if (data == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr)
    Error e = base::SystemError("shmat");
    shmctl(id, IPC_RMID, nullptr);
    return e;
  }
  xcb_connection_t* c = capture_;
  std::uint32_t seg = xcb_generate_id(c);
  base::Status attached = checked(c, xcb_shm_attach_checked(c, seg, id, 0));
  // Removed at once: the kernel frees it when both we and the server have detached.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(data);
    return Error::Wrap("attach", attached.error());
  }
  shmSeg_ = seg;
  shmID_ = id;
  shmData_ = static_cast<std::uint8_t*>(data);
  shmSize_ = size;
  return {};
}

void X11Desktop::releaseShm() {
  if (shmData_ == nullptr) return;
  if (!disconnected_) xcb_shm_detach(capture_, shmSeg_);
  shmdt(shmData_);
  shmData_ = nullptr;
  shmSize_ = 0;
  shmSeg_ = 0;
  shmID_ = -1;
}

void CaptureWatch::handle(const xcb_generic_event_t* event) {
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == XCB_CONFIGURE_NOTIFY) {
    // The root window took a new size (a RandR change, by whoever made it).
    const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
    if (configure->window != root) return;
    setScreen(configure->width, configure->height);
    notifyChanged();
  } else if (damageNotify != 0 && type == damageNotify) {
    const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
    base::MutexLock lock(mu);
    box.add(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
    if (changed) changed();
  } else if (xinputOpcode != 0 && type == XCB_GE_GENERIC) {
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (generic->extension == xinputOpcode &&
        (generic->event_type == XCB_INPUT_RAW_MOTION || generic->event_type == XCB_INPUT_MOTION)) {
      base::MutexLock lock(mu);
      if (moved) moved();
    }
  }
}

void CaptureWatch::takeEvents(xcb_connection_t* conn, bool read) {
  base::MutexLock lock(events);
  while (xcb_generic_event_t* event =
             read ? xcb_poll_for_event(conn) : xcb_poll_for_queued_event(conn)) {
    handle(event);
    free(event);
  }
}

void X11Desktop::watchCapture(std::shared_ptr<ReaderConnection> conn,
                              std::shared_ptr<CaptureWatch> watch) {
  xcb_connection_t* c = conn->conn;
  // Events are taken under the watch's lock, never held outside it: a caller that read a
  // reply (and with it the events before it) takes those itself.
  pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
  for (;;) {
    watch->takeEvents(c, true);
    if (xcb_connection_has_error(c)) break;
    if (poll(&readable, 1, -1) < 0 && errno != EINTR) break;
  }
  watch->closed = true;
  watch->notifyChanged();  // a capture now fails, which the watcher should see
  conn->done.Raise();
}

bool X11Desktop::OnChange(std::function<void()> changed) {
  base::MutexLock lock(watch_->mu);
  watch_->changed = std::move(changed);
  return damage_ != 0;
}

bool X11Desktop::OnPointerMotion(std::function<void()> moved) {
  // connMu_ before the watch's locks, as Capture takes them.
  std::shared_lock conns(connMu_);
  const bool told = selectMotion(std::move(moved));
  // The check's reply may have brought events with it, which the reader does not see.
  if (!disconnected_) watch_->takeEvents(capture_, false);
  return told;
}

bool X11Desktop::selectMotion(std::function<void()> moved) {
  base::MutexLock lock(watch_->mu);
  watch_->moved = std::move(moved);
  if (watch_->xinputOpcode == 0) return false;
  const bool want = static_cast<bool>(watch_->moved);
  if (want == selected_) return true;
  if (disconnected_) return true;
  // Raw events come from every device, the test extension's included, whoever holds a
  // grab, but not from a warp; a warp over the bare root window comes as plain motion.
  struct Mask {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  };
  const Mask masks[] = {
      {{XCB_INPUT_DEVICE_ALL, 1}, want ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_MOTION} : 0u},
      {{XCB_INPUT_DEVICE_ALL_MASTER, 1}, want ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_MOTION} : 0u},
  };
  // Checked, so that motion right after this call is told: the server has taken the mask.
  auto cookie = xcb_input_xi_select_events_checked(capture_, root_, 2, &masks[0].head);
  if (xcb_generic_error_t* error = xcb_request_check(capture_, cookie)) {
    free(error);
    return false;
  }
  selected_ = want;
  return true;
}

double X11Desktop::TakeDamage() {
  if (damage_ == 0) return 1;
  DamageBox box;
  {
    base::MutexLock lock(watch_->mu);
    box = std::exchange(watch_->box, {});
  }
  if (box.empty()) return 0;
  {
    std::shared_lock conns(connMu_);
    if (!disconnected_) {
      xcb_damage_subtract(capture_, damage_, XCB_NONE, XCB_NONE);
      xcb_flush(capture_);
      watch_->takeEvents(capture_, false);  // what a blocked write made it read
    }
  }
  desktop::Screen screen = this->Screen();
  double total = static_cast<double>(screen.Width) * screen.Height;
  if (total <= 0) return 1;
  double share = static_cast<double>(box.x2 - box.x1) * (box.y2 - box.y1) / total;
  return std::clamp(share, 0.000001, 1.0);
}

}  // namespace tovrin::desktop
