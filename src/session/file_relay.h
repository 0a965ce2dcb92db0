// The file transfer controller's hookup: what arrives on the files channel goes to it, what
// it sends goes out there, and the chooser's answer comes back on the loop. Runs on the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "session/channel_port.h"
#include "transfer/transfer.h"

namespace tovrin::session {

class FileRelay {
 public:
  struct Settings {
    std::string Directory;  // where received files are stored
    std::string Display;    // that folder as shown to the browser
    std::function<base::Result<std::optional<std::string>>(std::stop_token)> PickFile;
    // Runs work on the loop while the session runs; from any thread.
    std::function<void(std::function<void()>)> Post;
  };

  FileRelay(ChannelPort& channels, Settings settings);

  // One message of the files channel, as it came.
  void Receive(bool binary, const std::string& bytes);
  // The browser takes downloads in binary frames.
  void SetBinary(bool enabled) { controller_.SetBinaryEnabled(enabled); }
  // The channel closed, or the session ends: unfinished transfers are dropped.
  void Close() { controller_.Close(); }

 private:
  transfer::Controller controller_;
};

}  // namespace tovrin::session
