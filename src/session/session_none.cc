// Builds without libwebrtc (the sanitizer and fuzz builds) still host the model's side of
// sessions; a session there ends at once, saying why.
#include "session/session.h"
#include "session/session_texts.h"

namespace tovrin::session {
namespace {

class NoMediaSession : public Session {
 public:
  void Start() override {
    if (stopped_) return;
    if (OnEnd) OnEnd("session.failed", kNegotiationFailedMessage, "negotiation-failed");
    Stop();
  }
  void HandleSignal(const nlohmann::json&) override {}
  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    if (OnState) OnState(false);
  }

 private:
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Session> New(Options) { return std::make_unique<NoMediaSession>(); }

}  // namespace tovrin::session
