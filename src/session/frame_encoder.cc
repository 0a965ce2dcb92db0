#include "session/frame_encoder.h"

#include "base/log.h"

namespace tovrin::session {

std::string boundLine(const std::string& mimeType,
                      const std::map<std::string, std::string>& parameters, int payloadType) {
  std::string fmtp;
  for (const auto& [key, value] : parameters) {
    if (!fmtp.empty()) fmtp += ';';
    fmtp += key + "=" + value;
  }
  return fmt::format("video bound to {} {} (payload type {})", mimeType, fmtp, payloadType);
}

FrameEncoder::FrameEncoder(std::shared_ptr<const encode::EncoderFactory> factory,
                           encode::Codec codec)
    : factory_(std::move(factory)), codec_(std::move(codec)) {}

void FrameEncoder::Release() {
  if (encoder_) encoder_->Close();
  encoder_.reset();
}

void FrameEncoder::SetTarget(std::int64_t bitsPerSecond) {
  target_ = bitsPerSecond;
  if (link_ && target_ > 0) link_->estimate.store(target_);
}

base::Result<std::optional<encode::EncodedFrame>> FrameEncoder::Encode(const ScreenPicture& picture,
                                                                       bool keyAsked,
                                                                       bool unchanged) {
  if (picture.Link() != link_) {
    link_ = picture.Link();
    if (target_ > 0) link_->estimate.store(target_);
    // The stack made this encoder for the codec it has just bound the video to.
    if (link_->onBound) link_->onBound();
  }
  MediaLink& link = *link_;
  if (link.failed.load()) return base::Error("the encoder could not be opened");

  bool key = keyAsked || picture.Key();
  frame::Frame pixels = picture.View();
  StreamDimensions size{pixels.Width, pixels.Height};
  int bitrate = encoderBitrate(link.estimate.load(), link.bitrateBound.load());
  int framerate = std::max(1, link.framerate.load());
  if (!encoder_ || shape_.NeedsReopen(codec_, size)) {
    auto opened = factory_->New(codec_, size.Width, size.Height, bitrate, framerate);
    Release();
    if (!opened) {
      link.failed.store(true);
      if (link.onFailure) link.onFailure(opened.error());
      return opened.error();
    }
    encoder_ = std::move(*opened);
    shape_ = {codec_.Name, codec_.Parameters, size, bitrate, framerate};
    key = true;
    if (link.onEncoder) link.onEncoder(encoder_->Name());
  } else if (shape_.NeedsRerate(bitrate, framerate)) {
    if (auto st = encoder_->SetRates(bitrate, framerate); !st) {
      base::Logf("encoder rate change: {}", st.error());
    }
    shape_.Bitrate = bitrate;
    shape_.Framerate = framerate;
  }

  // "Submitted to the encoder" is when our encoder takes the frame in, on the stack's
  // encoder queue: the time the frame spent in the stack's queue counts as waiting.
  const auto submittedAt = std::chrono::steady_clock::now();
  std::optional<encode::EncodedFrame> again;
  if (unchanged && !key) again = encoder_->Repeat();
  auto out =
      again ? base::Result<encode::EncodedFrame>(std::move(*again)) : encoder_->Encode(pixels, key);
  if (!out) {
    base::Logf("encode: {}", out.error());
    Release();
    return std::optional<encode::EncodedFrame>();  // the next picture opens a new encoder
  }
  const auto took = std::chrono::steady_clock::now() - submittedAt;
  link.encodeMicros.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  link.framesEncoded.fetch_add(1);
  if (link.stages) link.stages->AddEncode(took);
  if (link.measure) {
    link.measure->submitted(picture.CapturedAt(), submittedAt, size.Width, size.Height);
  }
  if (out->Data.empty()) {
    reportStages();
    return std::optional<encode::EncodedFrame>();
  }
  return std::optional<encode::EncodedFrame>(std::move(*out));
}

void FrameEncoder::Sent(std::chrono::steady_clock::duration took, std::size_t bytes, bool taken) {
  if (!link_) return;
  if (!taken) base::Logf("send frame: {}", "the stack could not send it");
  if (link_->stages) link_->stages->AddSend(took, bytes);
  reportStages();
}

void FrameEncoder::reportStages() {
  if (!link_->stages) return;
  auto line = link_->stages->Report(std::chrono::steady_clock::now(), shape_.Size.Width,
                                    shape_.Size.Height, link_->estimate.load());
  if (line) base::Logf("{}", *line);
}

}  // namespace tovrin::session
