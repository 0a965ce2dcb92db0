// The browser's side of a session, on the same stack as the host: it answers the host's
// offer (taking no video), trickles its candidates, takes the data channels the host opens
// and keeps what arrives on them. Chromium proves the same end to end; this one lets the
// session's tests speak the control protocol byte for byte.
#pragma once

#include <api/data_channel_interface.h>
#include <api/peer_connection_interface.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovrin::session {

class BrowserPeer {
 public:
  // iceServer is one entry of an announcement's "iceServers". Throws when the stack
  // cannot make the connection.
  explicit BrowserPeer(const nlohmann::json& iceServer);
  ~BrowserPeer();
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  // The answer to the host's offer, as this peer applied it; empty when the stack refused.
  // The video is received (not decoded) only when asked for.
  std::string Answer(const std::string& offer, bool takeVideo = false);
  // One of the host's "ice-candidate" messages.
  void AddCandidate(const nlohmann::json& message);
  // This peer's candidates gathered since the last call, as "ice-candidate" messages.
  std::vector<nlohmann::json> TakeCandidates();

  // The labels of the channels the host opened, in the order they came.
  std::vector<std::string> Labels() const;
  bool IsOpen(const std::string& label) const;
  bool Send(const std::string& label, const std::string& bytes, bool binary = false);
  bool Send(const std::string& label, const nlohmann::json& message) {
    return Send(label, message.dump());
  }
  // The JSON objects received on a channel, of one type (all when empty), in order.
  std::vector<nlohmann::json> Received(const std::string& label,
                                       const std::string& type = "") const;

 private:
  class Events;
  struct Channel;

  rtc::scoped_refptr<webrtc::DataChannelInterface> channel(const std::string& label) const;

  std::unique_ptr<Events> events_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

}  // namespace tovrin::session
