#include "session/file_relay.h"

#include "session/browser_messages.h"

namespace tovrin::session {
namespace {

transfer::Controller::Options controllerOptions(ChannelPort& channels,
                                                FileRelay::Settings settings) {
  transfer::Controller::Options o;
  o.Directory = std::move(settings.Directory);
  o.DisplayDirectory = std::move(settings.Display);
  o.SendJSON = [&channels](const nlohmann::json& m) { return channels.Send(Channel::files, m); };
  o.SendBinary = [&channels](std::string frame) {
    return channels.SendBinary(Channel::files, frame);
  };
  o.PickFile = std::move(settings.PickFile);
  o.Post = std::move(settings.Post);
  return o;
}

}  // namespace

FileRelay::FileRelay(ChannelPort& channels, Settings settings)
    : controller_(controllerOptions(channels, std::move(settings))) {}

void FileRelay::Receive(bool binary, const std::string& bytes) {
  if (binary) {
    controller_.HandleBinary(bytes);
    return;
  }
  if (auto message = ParseMessageObject(bytes)) controller_.Handle(*message);
}

}  // namespace tovrin::session
