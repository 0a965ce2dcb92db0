// A signaling connection that records what the model asks of it, for model tests; the
// test plays the service by calling its OnState and OnMessage.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/ports.h"

namespace tovrin::rig {

struct RecordingSignaling : agent::SignalingPort {
  std::vector<std::string> calls;
  // Where it would dial; kept apart from calls, which the tests compare in order.
  std::string server;
  bool secure = false;
  void SetServer(const std::string& url, bool tls) override {
    server = url;
    secure = tls;
  }
  void Connect(const std::string& id, const std::string& token) override {
    calls.push_back("connect " + id + " " + token);
  }
  void SetPaused(bool p) override { calls.push_back(p ? "paused" : "unpaused"); }
  void SetDesktopAllowed(bool screen, bool input) override {
    calls.push_back(fmt::format("allowed {} {}", screen, input));
  }
  void SendAccessState() override { calls.push_back("access-state"); }
  void SetActiveSession(const std::string& id) override { calls.push_back("active " + id); }
  void Send(const nlohmann::ordered_json& m) override { calls.push_back("send " + m.dump()); }
  void Heartbeat() override { calls.push_back("heartbeat"); }
  Flushed Disconnect() override {
    calls.push_back("disconnect");
    return AlreadyFlushed();
  }
  Flushed Sleep() override {
    calls.push_back("sleep");
    return AlreadyFlushed();
  }
  void Wake() override { calls.push_back("wake"); }
};

}  // namespace tovrin::rig
