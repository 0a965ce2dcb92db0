// One remote-viewing session between this computer and one browser: the host offers a
// peer connection with one send-only video track and three data channels, takes the
// browser's answer and candidates, keeps the media connection alive through network
// drops and ends the session for every reason it can see. Everything runs on the agent's
// loop it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "desktop/desktop.h"
#include "encode/encode.h"
#include "session/ice_servers.h"

namespace tovrin::session {

struct Host {
  std::string OS;
  std::string Architecture;
  std::string AgentVersion;
};

struct Options {
  std::vector<IceServer> IceServers;
  nlohmann::json Surface;
  // Shared: a slow read may still use it after the session went.
  std::shared_ptr<desktop::Desktop> Desktop;
  std::shared_ptr<const encode::EncoderFactory> Encoders;
  session::Host Host;
  // The loop the session runs on, and posts and sets its timers on; it outlives the session.
  base::Loop* Loop = nullptr;
  // Where received files are stored, and that folder as shown to the browser.
  std::string TransferDirectory;
  std::string TransferDisplay;
  // The file chooser on this computer's display: the chosen path, or nothing when none
  // was chosen; ends early when the stop is requested. Runs on a thread of its own.
  std::function<base::Result<std::optional<std::string>>(std::stop_token)> PickFile;
  // Where the session's slow reads run: it outlives the session and is joined off the loop,
  // so that stopping never waits for one.
  base::TaskGroup* Background = nullptr;
};

class Session {
 public:
  virtual ~Session() = default;

  // Set by the creator before Start; called on the loop.
  std::function<void(nlohmann::json)> OnSignal;  // a message for the browser
  std::function<void(bool)> OnState;             // media connection up, or stopped
  std::function<void(const std::string& type, const std::string& message,
                     const std::string& reason)>
      OnEnd;  // the session ended by itself

  virtual void Start() = 0;
  // "answer" and "ice-candidate" messages from the browser.
  virtual void HandleSignal(const nlohmann::json& message) = 0;
  virtual void Stop() = 0;
};

// Creating touches neither the desktop nor the network.
std::unique_ptr<Session> New(Options options);

}  // namespace tovrin::session
