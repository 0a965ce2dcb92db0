#include "session/pipeline.h"

#include "session/answer.h"
#include "session/pipeline_task.h"
#include "session/session.h"

namespace tovrin::session {

Pipeline::Pipeline(desktop::Desktop& desktop, FrameSink& sink, std::shared_ptr<MediaLink> link,
                   PipelineCallbacks callbacks)
    : desktop_(desktop), sink_(sink), link_(std::move(link)), callbacks_(std::move(callbacks)) {
  // These outlive the pipeline in frames the stack still holds, so they capture copies,
  // never the pipeline itself.
  link_->poke = [wake = wake_] { wake->Notify(); };
  link_->onEncoder = callbacks_.onEncoder;
  link_->onFailure = [wake = wake_, failed = callbacks_.onFailure](const base::Error& e) {
    if (failed) failed(e);
    wake->Notify();  // the task notices the failure and ends
  };
  if (debugMedia()) link_->stages = std::make_shared<StageTimes>();
}

Pipeline::~Pipeline() { stop(); }

void Pipeline::update(const std::function<void(MediaSettings&)>& change) {
  {
    base::MutexLock lock(mu_);
    change(settings_);
    ++settingsVersion_;
  }
  poke();
}

void Pipeline::start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { PipelineTask(*this).Run(stop); });
}

void Pipeline::stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  wake_->Notify();
  task_.join();
}

void Pipeline::copySettings(std::uint64_t& seen, MediaSettings& out) {
  base::MutexLock lock(mu_);
  if (settingsVersion_ == seen) return;
  out = settings_;
  seen = settingsVersion_;
}

}  // namespace tovrin::session
