// Our encoder's own work inside the stack's encoder adapter (rtc_encoder.cc), free of the
// stack's types: an encoder of the factory for the negotiated codec, opened again when the
// picture's size changes, re-rated when the estimate or the bounds move, and what each
// frame cost, told to the measurement and the link.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "encode/encode.h"
#include "session/frame_schedule.h"
#include "session/screen_picture.h"

namespace tovrin::session {

// The log line when the video is bound to a codec: MIME type, fmtp line (the parameters in
// name order, as the offer writes them) and payload type.
std::string boundLine(const std::string& mimeType,
                      const std::map<std::string, std::string>& parameters, int payloadType);

// Used on one thread at a time (the stack's encoder queue).
class FrameEncoder {
 public:
  FrameEncoder(std::shared_ptr<const encode::EncoderFactory> factory, encode::Codec codec);
  ~FrameEncoder() { Release(); }
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  void Release();
  // The congestion controller's target, bit/s; it becomes the link's estimate.
  void SetTarget(std::int64_t bitsPerSecond);

  // Encodes a picture; keyAsked: the stack asks for a key frame; unchanged: the picture the
  // decoder has already, which the encoder shows again where it can without encoding.
  // Nothing when there is nothing to send (an empty output, or an encode that failed: it
  // is logged and the next picture opens a new encoder). An error when no encoder could be
  // opened: the link is failed and the pipeline ends.
  base::Result<std::optional<encode::EncodedFrame>> Encode(const ScreenPicture& picture,
                                                           bool keyAsked, bool unchanged);
  // After an output of Encode was handed on: how long that took, and whether it was taken.
  void Sent(std::chrono::steady_clock::duration took, std::size_t bytes, bool taken);

  const encode::Codec& Codec() const { return codec_; }
  // The size of the open encoder's pictures.
  StreamDimensions Size() const { return shape_.Size; }
  // The open encoder's name; empty when none is open.
  std::string Name() const { return encoder_ ? encoder_->Name() : std::string(); }
  // The open encoder runs on a GPU.
  bool Hardware() const { return encoder_ && encoder_->Hardware(); }

 private:
  // The media debug report, after each frame encoded.
  void reportStages();

  std::shared_ptr<const encode::EncoderFactory> factory_;
  encode::Codec codec_;
  std::unique_ptr<encode::Encoder> encoder_;
  std::shared_ptr<MediaLink> link_;
  std::int64_t target_ = 0;
  EncoderShape shape_;  // what encoder_ was opened or last re-rated with
};

}  // namespace tovrin::session
