#include "session/channel_port.h"

namespace tovrin::session {

bool ChannelPort::Send(Channel channel, const nlohmann::json& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const nlohmann::json::exception&) {
    return false;  // not UTF-8
  }
  return SendText(channel, text);
}

}  // namespace tovrin::session
