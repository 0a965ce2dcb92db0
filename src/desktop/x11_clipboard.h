// The clipboard worker: its own X connection and an invisible window that owns,
// serves and reads the CLIPBOARD selection. All its state lives on the worker thread;
// callers hand it work and wait for the answer.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "desktop/x11_util.h"

namespace tovrin::desktop {

// The most clipboard text that travels either way.
inline constexpr std::size_t kMaxClipboard = 1 << 20;

bool validUtf8(std::string_view text);

class ClipboardWorker {
 public:
  // Takes the connection; on failure it is closed.
  static base::Result<std::unique_ptr<ClipboardWorker>> start(xcb_connection_t* conn,
                                                              bool withXfixes);
  ~ClipboardWorker();

  base::Status set(const std::string& text);
  std::optional<std::string> read(std::chrono::nanoseconds timeout);
  std::uint64_t serial() const { return serial_; }

  void close();
  // False when the pump and the worker did not both stop in time.
  bool wait(std::chrono::nanoseconds timeout);

 private:
  using Clock = std::chrono::steady_clock;
  using Event = Reply<xcb_generic_event_t>;
  struct Work {
    std::function<void()> run;
    std::function<void()> abort;  // the worker stopped before running it
  };
  struct PendingRead {
    std::vector<xcb_atom_t> targets;
    Clock::time_point deadline;
    std::promise<std::optional<std::string>> reply;
    std::string buffer;
    bool incr = false;
  };

  explicit ClipboardWorker(xcb_connection_t* conn) : conn_(conn) {}

  bool queue(Work work);
  void pump();
  void run();
  void handle(const xcb_generic_event_t* event);
  void answer(std::optional<std::string> text);
  void convertNext();
  void readProperty();
  void serve(const xcb_selection_request_event_t& request);
  xcb_atom_t atom(const char* name) const { return atoms_.at(name); }

  Connection conn_;
  xcb_window_t window_ = 0;
  std::map<std::string, xcb_atom_t> atoms_;
  std::uint8_t fixesSelectionNotify_ = 0;  // 0 without XFIXES
  std::atomic<std::uint64_t> serial_{0};

  // The queues between callers, the event pump and the worker.
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Work> requests_ TOVRIN_GUARDED_BY(mu_);  // room for 16
  std::deque<Event> events_ TOVRIN_GUARDED_BY(mu_);   // room for 64
  bool eventsClosed_ TOVRIN_GUARDED_BY(mu_) = false;
  bool done_ TOVRIN_GUARDED_BY(mu_) = false;

  std::once_flag closeOnce_;
  base::Signal pumpDone_, workerDone_;
  std::jthread pumpThread_, workerThread_;

  // Worker-only state.
  std::string text_;
  bool owned_ = false;
  std::optional<PendingRead> reading_;
};

}  // namespace tovrin::desktop
