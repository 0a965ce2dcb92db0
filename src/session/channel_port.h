// What a part of the session may do with the browser's data channels: send on one, and
// see whether it is open and how much waits on it. The session's channels on the stack
// are one side of it; a unit test's recording channels the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tovrin::session {

// Which of the session's channels; each exists at most once per session.
enum class Channel { control, pointer, files, cursor };

class ChannelPort {
 public:
  virtual bool IsOpen(Channel channel) const = 0;
  // One JSON text on an open channel; false when it could not be sent, also when it is
  // larger than the browser takes in one message.
  virtual bool SendText(Channel channel, const std::string& text) = 0;
  // One binary message on an open channel that has less than 1 MiB queued; false when it
  // could not be sent.
  virtual bool SendBinary(Channel channel, const std::string& bytes) = 0;
  // Bytes waiting on the channel to go out.
  virtual std::uint64_t Queued(Channel channel) const = 0;
  // Whether a message of this many bytes may be sent at all.
  virtual bool Fits(std::size_t bytes) const = 0;

  // The message as JSON text; false also when it is not UTF-8.
  bool Send(Channel channel, const nlohmann::json& message);
  // A text is JSON already: SendText, not a JSON string of it.
  bool Send(Channel channel, const std::string& text) = delete;

 protected:
  ~ChannelPort() = default;
};

}  // namespace tovrin::session
