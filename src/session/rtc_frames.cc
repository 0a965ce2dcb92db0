#include "session/rtc_frames.h"

#include <api/video/i420_buffer.h>
#include <third_party/libyuv/include/libyuv/convert.h>

#include <cstring>

namespace tovrin::session {

rtc::scoped_refptr<webrtc::I420BufferInterface> ScreenBuffer::ToI420() {
  auto out = webrtc::I420Buffer::Create(width_, height_);
  libyuv::ARGBToI420(pix_.data(), width_ * 4, out->MutableDataY(), out->StrideY(),
                     out->MutableDataU(), out->StrideU(), out->MutableDataV(), out->StrideV(),
                     width_, height_);
  return out;
}

void ScreenBuffer::Fill(const frame::Frame& frame, std::shared_ptr<MediaLink> link, bool key) {
  key_ = key;
  width_ = frame.Width;
  height_ = frame.Height;
  link_ = std::move(link);
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  pix_.resize(row * height_);
  if (static_cast<std::size_t>(frame.Stride) == row) {
    std::memcpy(pix_.data(), frame.Pix.data(), row * height_);
    return;
  }
  for (int y = 0; y < height_; ++y) {
    std::memcpy(pix_.data() + row * y,
                frame.Pix.data() + static_cast<std::size_t>(frame.Stride) * y, row);
  }
}

frame::Frame ScreenBuffer::View() const {
  return frame::Frame{std::span<const std::uint8_t>(pix_), width_, height_, width_ * 4};
}

rtc::scoped_refptr<ScreenBuffer> ScreenBufferPool::Take() {
  for (auto& b : buffers_) {
    if (b->HasOneRef()) return rtc::scoped_refptr<ScreenBuffer>(b.get());
  }
  buffers_.emplace_back(new rtc::RefCountedObject<ScreenBuffer>());
  return rtc::scoped_refptr<ScreenBuffer>(buffers_.back().get());
}

}  // namespace tovrin::session
