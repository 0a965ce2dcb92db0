#include "session/screen_picture.h"

#include <cstring>

namespace tovrin::session {

void ScreenPicture::Fill(const frame::Frame& frame, std::shared_ptr<MediaLink> link, bool key) {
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

frame::Frame ScreenPicture::View() const {
  return frame::Frame{std::span<const std::uint8_t>(pix_), width_, height_, width_ * 4};
}

std::shared_ptr<ScreenPicture> PicturePool::Take() {
  std::shared_ptr<Slot> free;
  for (auto& s : slots_) {
    if (!s->held.load(std::memory_order_acquire)) {
      free = s;
      break;
    }
  }
  if (!free) free = slots_.emplace_back(std::make_shared<Slot>());
  free->held.store(true, std::memory_order_relaxed);
  // The holder keeps the slot alive; the last one to let go hands it back.
  return std::shared_ptr<ScreenPicture>(&free->picture, [slot = free](ScreenPicture*) {
    slot->held.store(false, std::memory_order_release);
  });
}

}  // namespace tovrin::session
