#include "session/rtc_frames.h"

#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <rtc_base/time_utils.h>
#include <third_party/libyuv/include/libyuv/convert.h>

namespace tovrin::session {

rtc::scoped_refptr<webrtc::I420BufferInterface> ScreenBuffer::ToI420() {
  const frame::Frame pixels = picture_->View();
  auto out = webrtc::I420Buffer::Create(pixels.Width, pixels.Height);
  libyuv::ARGBToI420(pixels.Pix.data(), pixels.Stride, out->MutableDataY(), out->StrideY(),
                     out->MutableDataU(), out->StrideU(), out->MutableDataV(), out->StrideV(),
                     pixels.Width, pixels.Height);
  return out;
}

void ScreenSource::Deliver(std::shared_ptr<const ScreenPicture> picture,
                           std::chrono::steady_clock::time_point at, bool unchanged) {
  // The stack's clock, back-dated by the picture's age: its own and ours need not agree.
  const auto age =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - at);
  webrtc::VideoFrame::Builder frame;
  frame.set_video_frame_buffer(rtc::make_ref_counted<ScreenBuffer>(std::move(picture)))
      .set_timestamp_us(rtc::TimeMicros() - age.count());
  // An empty update area says nothing changed; the stack widens it when it dropped a frame
  // in between, so the encoder sees it only when the last frame it had is this picture.
  if (unchanged) frame.set_update_rect(webrtc::VideoFrame::UpdateRect{0, 0, 0, 0});
  OnFrame(frame.build());
}

}  // namespace tovrin::session
