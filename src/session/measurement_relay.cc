#include "session/measurement_relay.h"

namespace tovrin::session {

using namespace std::chrono_literals;

MeasurementRelay::MeasurementRelay(ChannelPort& channels, Seams seams)
    : channels_(channels), seams_(std::move(seams)) {}

void MeasurementRelay::Request() {
  const auto now = seams_.now();
  auto encoded = seams_.encoded();
  if (!encoded) return;
  if (pending_ || (last_ && now - *last_ < 900ms)) return;
  if (!channels_.IsOpen(Channel::control) || channels_.Queued(Channel::control) >= 65536) return;
  last_ = now;
  seams_.beforeReply();
  const desktop::Screen screen = seams_.screen();
  nlohmann::json reply = seams_.measure->snapshot(now);
  reply["type"] = "measurement.status";
  reply["sourceWidth"] = screen.Width;
  reply["sourceHeight"] = screen.Height;
  reply["hostOS"] = seams_.host.OS;
  reply["hostArchitecture"] = seams_.host.Architecture;
  reply["agentVersion"] = seams_.host.AgentVersion;
  reply["encoderVersion"] = encoderName_.empty() ? seams_.encoderVersion : encoderName_;
  reply["framesEncoded"] = encoded->frames;
  reply["totalEncodeTimeMs"] = Milliseconds(std::chrono::microseconds(encoded->micros));
  reply["totalPacketSendDelayMs"] = nullptr;
  reply["bytesSent"] = nullptr;
  pending_ = true;
  seams_.bytesSent([this, post = seams_.post,
                    reply = std::move(reply)](std::optional<std::uint64_t> bytes) mutable {
    if (bytes) reply["bytesSent"] = *bytes;
    post([this, reply = std::move(reply)] {
      pending_ = false;
      channels_.Send(Channel::control, reply);
    });
  });
}

}  // namespace tovrin::session
