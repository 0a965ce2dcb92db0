// The session's video task: on a frame clock it captures what changed, draws the cursor,
// scales to the quality policy's size and hands the picture to its sink (the stack's track
// source, whose encoder is ours). It reports health, screen changes and fatal failures
// through callbacks that the session posts to its loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/wake_queue.h"
#include "desktop/desktop.h"
#include "encode/encode.h"
#include "session/frames.h"
#include "session/health.h"
#include "session/media_link.h"
#include "session/screen_picture.h"

namespace tovrin::session {

// What the session wants of the video.
struct MediaSettings {
  std::optional<encode::Codec> codec;  // no frames while absent
  StreamDimensions target;             // largest size sent; 0 = no limit
  int framerate = 0;                   // 0 leaves the clock alone
  int bitrate = 0;                     // upper bound, bit/s; 0 = none
  bool paused = false;                 // the viewer is hidden
  bool bakeCursor = false;             // draw the cursor into the frames
  bool connected = false;              // the peer connection is up
};

struct PipelineCallbacks {
  std::function<void(double)> onActivity;
  std::function<void(Health)> onHealth;
  std::function<void(const desktop::Screen&)> onScreen;
  std::function<void(const base::Error&)> onFailure;
  std::function<void(const std::string&)> onEncoder;
  // The pointer moved while the cursor is not drawn in; at most once a frame interval.
  std::function<void()> onPointer;
};

class Pipeline {
 public:
  // The sink outlives the pipeline.
  Pipeline(desktop::Desktop& desktop, FrameSink& sink, std::shared_ptr<MediaLink> link,
           PipelineCallbacks callbacks);
  ~Pipeline();

  void update(const std::function<void(MediaSettings&)>& change);
  void poke() { wake_->Notify(); }
  void requestKeyframe() { link_->requestKeyframe(); }
  const MediaLink& link() const { return *link_; }
  // Starts the task once.
  void start();
  // Ends the task and waits for it when it was started.
  void stop();

 private:
  friend class PipelineTask;  // the task's steps, on its own thread

  // Copies the settings into out when they changed since version seen (which is then
  // updated), so that the codec's parameters are not copied on every round.
  void copySettings(std::uint64_t& seen, MediaSettings& out);

  desktop::Desktop& desktop_;
  FrameSink& sink_;
  std::shared_ptr<MediaLink> link_;
  PipelineCallbacks callbacks_;
  base::Mutex mu_;
  MediaSettings settings_ TOVRIN_GUARDED_BY(mu_);
  std::uint64_t settingsVersion_ TOVRIN_GUARDED_BY(mu_) =
      0;  // bumped by update: the task copies only on change
  // Shared with the link, which the stack's encoder may still hold after the pipeline went.
  std::shared_ptr<base::WakeQueue> wake_ = std::make_shared<base::WakeQueue>();
  std::jthread task_;
};

}  // namespace tovrin::session
