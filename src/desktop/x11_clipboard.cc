#include "desktop/x11_clipboard.h"

#include <sys/socket.h>
#include <xcb/xfixes.h>

#include <cstring>

namespace tovrin::desktop {

using base::Error;

namespace {

constexpr std::size_t kRequestRoom = 16, kEventRoom = 64;
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr std::size_t kServePiece = 204800;
// The whole value in one request: 1 MiB plus one more unit to see an oversized value.
constexpr std::uint32_t kReadUnits = 262145;

const char* const kAtomNames[] = {
    "CLIPBOARD", "UTF8_STRING",      "TARGETS",
    "TEXT",      "STRING",           "INCR",
    "ATOM",      "TOVRIN_CLIPBOARD", "text/plain;charset=utf-8",
};

}  // namespace

bool validUtf8(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

base::Result<std::unique_ptr<ClipboardWorker>> ClipboardWorker::start(xcb_connection_t* conn,
                                                                      bool withXfixes) {
  std::unique_ptr<ClipboardWorker> w(new ClipboardWorker(conn));
  xcb_connection_t* c = conn;
  xcb_intern_atom_cookie_t cookies[std::size(kAtomNames)];
  for (std::size_t i = 0; i < std::size(kAtomNames); ++i) {
    cookies[i] = xcb_intern_atom(c, 0, std::strlen(kAtomNames[i]), kAtomNames[i]);
  }
  for (std::size_t i = 0; i < std::size(kAtomNames); ++i) {
    auto reply = request(c, cookies[i], xcb_intern_atom_reply);
    if (!reply) return Error::Wrap("intern atom", reply.error());
    w->atoms_[kAtomNames[i]] = (*reply)->atom;
  }
  const xcb_screen_t* screen = defaultScreen(c);
  if (screen == nullptr) return Error("no screen");
  w->window_ = xcb_generate_id(c);
  if (w->window_ == static_cast<std::uint32_t>(-1)) return Error("no window id");
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  auto created = checked(
      c, xcb_create_window_checked(c, 0, w->window_, screen->root, -1, -1, 1, 1, 0,
                                   XCB_WINDOW_CLASS_INPUT_ONLY, 0, XCB_CW_EVENT_MASK, &mask));
  if (!created) return Error::Wrap("create window", created.error());

  if (withXfixes) {
    auto version = request(c, xcb_xfixes_query_version(c, 5, 0), xcb_xfixes_query_version_reply);
    if (version) {
      auto selected = checked(c, xcb_xfixes_select_selection_input_checked(
                                     c, w->window_, w->atom("CLIPBOARD"),
                                     XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                         XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                         XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE));
      if (selected) {
        w->fixesSelectionNotify_ =
            xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_SELECTION_NOTIFY;
      }
    }
  }
  w->pumpThread_ = std::jthread([p = w.get()] { p->pump(); });
  w->workerThread_ = std::jthread([p = w.get()] { p->run(); });
  return w;
}

ClipboardWorker::~ClipboardWorker() {
  close();
  pumpThread_ = {};
  workerThread_ = {};
}

void ClipboardWorker::close() {
  std::call_once(closeOnce_, [this] {
    {
      base::MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Ends the pump's wait; the connection itself is freed with the worker.
    shutdown(xcb_get_file_descriptor(conn_.get()), SHUT_RD);
  });
}

bool ClipboardWorker::wait(std::chrono::nanoseconds timeout) {
  auto end = Clock::now() + timeout;
  return pumpDone_.WaitFor(end - Clock::now()) && workerDone_.WaitFor(end - Clock::now());
}

void ClipboardWorker::pump() {
  while (xcb_generic_event_t* raw = xcb_wait_for_event(conn_.get())) {
    Event event(raw);
    if (event->response_type == 0) continue;  // an error
    base::MutexLock lock(mu_);
    cv_.wait(lock, [&]() TOVRIN_REQUIRES(mu_) { return done_ || events_.size() < kEventRoom; });
    if (done_) break;
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  {
    base::MutexLock lock(mu_);
    eventsClosed_ = true;
  }
  cv_.notify_all();
  pumpDone_.Raise();
}

bool ClipboardWorker::queue(Work work) {
  base::MutexLock lock(mu_);
  cv_.wait(lock, [&]() TOVRIN_REQUIRES(mu_) { return done_ || requests_.size() < kRequestRoom; });
  if (done_) return false;
  requests_.push_back(std::move(work));
  cv_.notify_all();
  return true;
}

void ClipboardWorker::run() {
  auto nextTick = Clock::now() + kTick;
  for (;;) {
    // What this round does, taken under the lock and done after it.
    bool expired = false;
    std::optional<Event> event;
    std::optional<Work> work;
    {
      base::MutexLock lock(mu_);
      auto ready = [&]() TOVRIN_REQUIRES(mu_) {
        return done_ || !events_.empty() || !requests_.empty() || eventsClosed_;
      };
      // The ticks only serve a read's deadline: without a read the worker sleeps until
      // something arrives, so an idle agent does not wake 20 times a second.
      if (reading_) {
        cv_.wait_until(lock, nextTick, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (done_) break;
      if (Clock::now() >= nextTick) {
        nextTick = Clock::now() + kTick;
        expired = reading_ && Clock::now() >= reading_->deadline;
      }
      if (!expired && !events_.empty()) {
        event = std::move(events_.front());
        events_.pop_front();
        cv_.notify_all();
      } else if (!expired && eventsClosed_) {
        break;  // the connection is gone
      } else if (!expired && !requests_.empty()) {
        work = std::move(requests_.front());
        requests_.pop_front();
        cv_.notify_all();
      }
    }
    if (expired) {
      answer(std::nullopt);
    } else if (event) {
      handle(event->get());
    } else if (work) {
      work->run();
    }
  }
  answer(std::nullopt);
  close();
  std::deque<Work> left;
  {
    base::MutexLock lock(mu_);
    left.swap(requests_);
  }
  for (Work& work : left) work.abort();
  workerDone_.Raise();
}

base::Status ClipboardWorker::set(const std::string& text) {
  if (text.size() > kMaxClipboard || !validUtf8(text)) {
    return Error("clipboard text must be UTF-8 and at most 1 MB");
  }
  auto result = std::make_shared<std::promise<base::Status>>();
  auto future = result->get_future();
  bool queued = queue({
      .run =
          [this, text, result] {
            text_ = text;
            xcb_connection_t* c = conn_.get();
            xcb_set_selection_owner(c, window_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
            auto owner = request(c, xcb_get_selection_owner(c, atom("CLIPBOARD")),
                                 xcb_get_selection_owner_reply);
            owned_ = owner && (*owner)->owner == window_;
            result->set_value(owned_ ? base::Status()
                                     : base::Status(Error("another app kept the clipboard")));
          },
      .abort = [result] { result->set_value(Error("clipboard closed")); },
  });
  if (!queued) return Error("clipboard closed");
  return future.get();
}

std::optional<std::string> ClipboardWorker::read(std::chrono::nanoseconds timeout) {
  auto result = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = result->get_future();
  bool queued = queue({
      .run =
          [this, timeout, result] {
            if (owned_) {
              result->set_value(text_);
            } else if (reading_) {
              result->set_value(std::nullopt);  // the running read goes on for its own caller
            } else {
              reading_ = PendingRead{};  // not emplace(): clang rejects it for this nested type
              reading_->targets = {atom("UTF8_STRING"), atom("text/plain;charset=utf-8"),
                                   atom("STRING")};
              reading_->deadline =
                  Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
              reading_->reply = std::move(*result);
              convertNext();
            }
          },
      .abort = [result] { result->set_value(std::nullopt); },
  });
  if (!queued) return std::nullopt;
  return future.get();
}

void ClipboardWorker::answer(std::optional<std::string> text) {
  if (!reading_) return;
  reading_->reply.set_value(std::move(text));
  reading_.reset();
}

void ClipboardWorker::convertNext() {
  if (reading_->targets.empty()) return answer(std::nullopt);
  xcb_atom_t target = reading_->targets.front();
  reading_->targets.erase(reading_->targets.begin());
  xcb_convert_selection(conn_.get(), window_, atom("CLIPBOARD"), target, atom("TOVRIN_CLIPBOARD"),
                        XCB_CURRENT_TIME);
  xcb_flush(conn_.get());
}

void ClipboardWorker::readProperty() {
  xcb_connection_t* c = conn_.get();
  auto reply = request(c,
                       xcb_get_property(c, 1, window_, atom("TOVRIN_CLIPBOARD"),
                                        XCB_GET_PROPERTY_TYPE_ANY, 0, kReadUnits),
                       xcb_get_property_reply);
  if (!reply) return answer(std::nullopt);
  xcb_get_property_reply_t* r = reply->get();
  std::string_view value(static_cast<const char*>(xcb_get_property_value(r)),
                         xcb_get_property_value_length(r));
  auto acceptable = [](std::string_view text) {
    return text.size() <= kMaxClipboard && validUtf8(text);
  };
  if (r->type == atom("INCR")) {
    // Deleting the property, done by this request, asks the owner for the first piece.
    reading_->incr = true;
    return;
  }
  if (reading_->incr) {
    if (value.empty()) {
      std::string text = std::move(reading_->buffer);
      return answer(acceptable(text) ? std::optional(std::move(text)) : std::nullopt);
    }
    reading_->buffer.append(value);
    if (reading_->buffer.size() > kMaxClipboard) answer(std::nullopt);
    return;
  }
  if (r->bytes_after > 0 || !acceptable(value)) return answer(std::nullopt);
  answer(std::string(value));
}

void ClipboardWorker::handle(const xcb_generic_event_t* event) {
  std::uint8_t type = event->response_type & 0x7f;
  if (fixesSelectionNotify_ != 0 && type == fixesSelectionNotify_) {
    auto* e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (e->owner != window_) {
      owned_ = false;
      ++serial_;
    }
    return;
  }
  switch (type) {
    case XCB_SELECTION_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      if (!reading_ || e->requestor != window_) return;
      if (e->property == XCB_NONE) return convertNext();  // this target was refused
      return readProperty();
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (reading_ && reading_->incr && e->window == window_ &&
          e->atom == atom("TOVRIN_CLIPBOARD") && e->state == XCB_PROPERTY_NEW_VALUE) {
        readProperty();
      }
      return;
    }
    case XCB_SELECTION_CLEAR: {
      auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
      if (e->selection == atom("CLIPBOARD")) owned_ = false;
      return;
    }
    case XCB_SELECTION_REQUEST:
      return serve(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
    default:
      return;
  }
}

void ClipboardWorker::serve(const xcb_selection_request_event_t& req) {
  xcb_connection_t* c = conn_.get();
  xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
  bool served = false;
  if (owned_ && req.selection == atom("CLIPBOARD")) {
    if (req.target == atom("TARGETS")) {
      const xcb_atom_t targets[] = {atom("TARGETS"), atom("UTF8_STRING"),
                                    atom("text/plain;charset=utf-8"), atom("TEXT"), atom("STRING")};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, atom("ATOM"), 32,
                          std::size(targets), targets);
      served = true;
    } else if (req.target == atom("UTF8_STRING") ||
               req.target == atom("text/plain;charset=utf-8") || req.target == atom("TEXT") ||
               req.target == atom("STRING")) {
      xcb_atom_t type = req.target == atom("TEXT") ? atom("UTF8_STRING") : req.target;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8, 0, nullptr);
      for (std::size_t off = 0; off < text_.size(); off += kServePiece) {
        std::size_t n = std::min(kServePiece, text_.size() - off);
        xcb_change_property(c, XCB_PROP_MODE_APPEND, req.requestor, property, type, 8,
                            static_cast<std::uint32_t>(n), text_.data() + off);
      }
      served = true;
    }
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = req.time;
  notify.requestor = req.requestor;
  notify.selection = req.selection;
  notify.target = req.target;
  notify.property = served ? property : XCB_NONE;
  // SendEvent always carries 32 bytes.
  char raw[32] = {};
  std::memcpy(raw, &notify, sizeof notify);
  xcb_send_event(c, 0, req.requestor, 0, raw);
  xcb_flush(c);
}

}  // namespace tovrin::desktop
