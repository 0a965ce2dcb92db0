// How work reaches a session from the stack's threads, the pipeline and the loop's timers:
// on the loop, and only while the session still runs and, for work that belongs to one peer
// connection, that connection is still the session's. Holds no strong reference, so the
// stack may keep one after the session went.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace webrtc {
class PeerConnectionInterface;
}

namespace tovrin::session {

class RtcSession;

class SessionPost {
 public:
  using Work = std::function<void(RtcSession&)>;
  using Post = std::function<void(std::function<void()>)>;

  SessionPost(std::weak_ptr<RtcSession> session, Post post)
      : session_(std::move(session)), post_(std::move(post)) {}

  // From any thread: work runs on the loop if the session has not stopped by then.
  void operator()(Work work) const;
  // From any thread: work runs on the loop if, by then, the session has not stopped and the
  // peer connection is still its own (null never is).
  void operator()(const webrtc::PeerConnectionInterface* peer, Work work) const;

  // On the loop (timers): work runs now if the session still runs.
  static void runNow(const std::weak_ptr<RtcSession>& session, const Work& work) {
    deliver(session, std::nullopt, work);
  }

 private:
  // The one check: the session is there, has not stopped and, when given, owns the peer
  // connection.
  static void deliver(const std::weak_ptr<RtcSession>& session,
                      std::optional<const webrtc::PeerConnectionInterface*> peer, const Work& work);

  std::weak_ptr<RtcSession> session_;
  Post post_;
};

}  // namespace tovrin::session
