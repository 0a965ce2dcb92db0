// The clipboard between this computer and the browser: text the browser pastes lands in
// the desktop's clipboard; the desktop's text goes to the browser when it asks (also after
// the copy shortcut) and when it changes. Reads may take a second, so they run in the
// background and post their result to the loop; everything else runs on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/task_group.h"
#include "desktop/desktop.h"
#include "session/browser_messages.h"
#include "session/channel_port.h"

namespace tovrin::session {

class ClipboardRelay {
 public:
  // Runs work on the loop; from any thread.
  using Post = std::function<void(std::function<void()>)>;

  // The reads run in `reads`, which outlives the relay and is joined off the loop; a read
  // holds the desktop, so a desktop closed meanwhile is still there for it. Work posted
  // while the relay exists must run only while it does.
  ClipboardRelay(std::shared_ptr<desktop::Desktop> desktop, ChannelPort& channels,
                 base::TaskGroup& reads, Post post);
  ClipboardRelay(const ClipboardRelay&) = delete;
  ClipboardRelay& operator=(const ClipboardRelay&) = delete;
  ~ClipboardRelay() { Stop(); }

  // From now on a change of the clipboard is the browser's news; what it holds is not.
  void Begin();
  // A change since the last look is read and announced as "clipboard-changed".
  void Check();
  // Text from the browser goes into the desktop's clipboard, also when input is off.
  void Paste(const ClipboardMessage& message);
  // Answers with a "clipboard-response"; after pressing the copy (or cut) shortcut when
  // asked to and input is allowed. Nothing while a read runs: that read answers.
  void Request(bool shortcut, bool cut, bool shift, bool input);
  // Reads in flight finish in the background; what they find is dropped. Never waits.
  void Stop();

 private:
  // Whether a read's result may still be posted: closed by Stop, before the loop or the
  // relay may go.
  struct Delivery {
    base::Mutex mu;
    bool open TOVRIN_GUARDED_BY(mu) = true;
    Post post;
    void operator()(std::function<void()> work);
  };

  void changed(std::optional<std::string> text);
  void answered(std::optional<std::string> text, bool shortcut);
  void sendText(const char* type, std::string text);

  std::shared_ptr<desktop::Desktop> desktop_;
  ChannelPort& channels_;
  base::TaskGroup& reads_;
  std::shared_ptr<Delivery> delivery_;
  std::uint64_t serial_ = 0;  // the clipboard change the browser knows of
  bool busy_ = false;         // a read runs
};

}  // namespace tovrin::session
