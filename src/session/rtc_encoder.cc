#include "session/rtc_encoder.h"

#include <api/make_ref_counted.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include "base/log.h"
#include "base/text.h"
#include "session/frame_encoder.h"
#include "session/rtc_frames.h"

namespace tovrin::session {
namespace {

webrtc::VideoCodecType codecType(const std::string& name) {
  std::string n = base::ToLower(name);
  if (n == "vp8") return webrtc::kVideoCodecVP8;
  if (n == "vp9") return webrtc::kVideoCodecVP9;
  if (n == "h264") return webrtc::kVideoCodecH264;
  return webrtc::kVideoCodecGeneric;
}

// The encoder's output handed to the stack as it is, without another copy.
class EncodedBytes : public webrtc::EncodedImageBufferInterface {
 public:
  explicit EncodedBytes(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  const std::uint8_t* data() const override { return data_.data(); }
  std::uint8_t* data() override { return data_.data(); }
  std::size_t size() const override { return data_.size(); }

 private:
  std::vector<std::uint8_t> data_;
};

// One of our encoders inside the stack. The stack calls it on its encoder queue only.
class StreamEncoder : public webrtc::VideoEncoder {
 public:
  StreamEncoder(std::shared_ptr<const encode::EncoderFactory> factory, encode::Codec codec)
      : encoder_(std::move(factory), std::move(codec)), type_(codecType(encoder_.Codec().Name)) {}

  int InitEncode(const webrtc::VideoCodec*, const Settings&) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    encoder_.Release();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    encoder_.SetTarget(static_cast<std::int64_t>(parameters.bitrate.get_sum_bps()));
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_native_handle = true;
    info.has_trusted_rate_controller = true;
    info.is_hardware_accelerated = encoder_.Hardware();
    info.scaling_settings = ScalingSettings::kOff;
    const std::string name = encoder_.Name();
    info.implementation_name = name.empty() ? "tovrin" : name;
    info.requested_resolution_alignment = 2;
    return info;
  }

  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* types) override {
    auto buffer = frame.video_frame_buffer();
    if (buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) {
      return WEBRTC_VIDEO_CODEC_ERROR;  // frames only come from our own source
    }
    const ScreenPicture& picture = static_cast<ScreenBuffer*>(buffer.get())->Picture();
    bool key = false;
    if (types) {
      for (auto t : *types) key = key || t == webrtc::VideoFrameType::kVideoFrameKey;
    }
    // The picture the decoder has already, sent again: shown again where the codec can,
    // which costs neither a conversion nor an encode.
    const bool unchanged = frame.has_update_rect() && frame.update_rect().IsEmpty();
    auto out = encoder_.Encode(picture, key, unchanged);
    if (!out) return WEBRTC_VIDEO_CODEC_ERROR;
    if (!*out || !callback_) return WEBRTC_VIDEO_CODEC_OK;
    const std::size_t bytes = (*out)->Data.size();
    const auto sendStart = std::chrono::steady_clock::now();
    const bool taken = deliver(frame, std::move(**out));
    encoder_.Sent(std::chrono::steady_clock::now() - sendStart, bytes, taken);
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  // Hands an output to the stack; false when it could not take it.
  bool deliver(const webrtc::VideoFrame& frame, encode::EncodedFrame out) {
    const bool key = out.Key;
    const int width = encoder_.Size().Width, height = encoder_.Size().Height;

    webrtc::EncodedImage image;
    image.SetEncodedData(rtc::make_ref_counted<EncodedBytes>(std::move(out.Data)));
    image._encodedWidth = width;
    image._encodedHeight = height;
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image._frameType =
        key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.content_type_ = webrtc::VideoContentType::SCREENSHARE;

    webrtc::CodecSpecificInfo info;
    info.codecType = type_;
    info.end_of_picture = true;
    if (type_ == webrtc::kVideoCodecVP8) {
      auto& vp8 = info.codecSpecific.VP8;
      vp8.nonReference = false;
      vp8.temporalIdx = webrtc::kNoTemporalIdx;
      vp8.layerSync = false;
      vp8.keyIdx = webrtc::kNoKeyIdx;
      vp8.useExplicitDependencies = false;
    } else if (type_ == webrtc::kVideoCodecVP9) {
      // One spatial and one temporal layer, each picture referring to the one before.
      auto& vp9 = info.codecSpecific.VP9;
      vp9.first_frame_in_picture = true;
      vp9.inter_pic_predicted = !key;
      vp9.flexible_mode = false;
      vp9.ss_data_available = key;
      vp9.non_ref_for_inter_layer_pred = true;
      vp9.temporal_idx = webrtc::kNoTemporalIdx;
      vp9.temporal_up_switch = false;
      vp9.inter_layer_predicted = false;
      vp9.gof_idx = 0;
      vp9.num_spatial_layers = 1;
      vp9.first_active_layer = 0;
      vp9.spatial_layer_resolution_present = key;
      vp9.width[0] = static_cast<std::uint16_t>(width);
      vp9.height[0] = static_cast<std::uint16_t>(height);
      vp9.gof.SetGofInfoVP9(webrtc::kTemporalStructureMode1);
      vp9.num_ref_pics = key ? 0 : 1;
      vp9.p_diff[0] = 1;
    } else if (type_ == webrtc::kVideoCodecH264) {
      auto& h264 = info.codecSpecific.H264;
      h264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
      h264.temporal_idx = webrtc::kNoTemporalIdx;
      h264.base_layer_sync = false;
      h264.idr_frame = key;
    }
    return callback_->OnEncodedImage(image, &info).error ==
           webrtc::EncodedImageCallback::Result::OK;
  }

  FrameEncoder encoder_;
  webrtc::VideoCodecType type_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
};

class StackEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit StackEncoderFactory(std::shared_ptr<const encode::EncoderFactory> factory)
      : factory_(std::move(factory)), formats_(sdpFormats(*factory_)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    for (const auto& c : factory_->Codecs()) {
      if (base::ToLower(c.Name) == base::ToLower(format.name)) {
        encode::Codec chosen{c.Name, {format.parameters.begin(), format.parameters.end()}};
        return std::make_unique<StreamEncoder>(factory_, chosen);
      }
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const encode::EncoderFactory> factory_;
  std::vector<webrtc::SdpVideoFormat> formats_;
};

class StackDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit StackDecoderFactory(std::vector<webrtc::SdpVideoFormat> formats)
      : formats_(std::move(formats)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }

 private:
  std::vector<webrtc::SdpVideoFormat> formats_;
};

}  // namespace

std::vector<webrtc::SdpVideoFormat> sdpFormats(const encode::EncoderFactory& factory) {
  std::vector<webrtc::SdpVideoFormat> out;
  for (const auto& c : factory.Codecs()) {
    webrtc::SdpVideoFormat::Parameters p(c.Parameters.begin(), c.Parameters.end());
    out.emplace_back(c.Name, p);
  }
  return out;
}

std::unique_ptr<webrtc::VideoEncoderFactory> newStackEncoderFactory(
    std::shared_ptr<const encode::EncoderFactory> factory) {
  return std::make_unique<StackEncoderFactory>(std::move(factory));
}

std::unique_ptr<webrtc::VideoDecoderFactory> newStackDecoderFactory(
    std::shared_ptr<const encode::EncoderFactory> factory) {
  return std::make_unique<StackDecoderFactory>(sdpFormats(*factory));
}

}  // namespace tovrin::session
