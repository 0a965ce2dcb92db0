// One screen image, shared by the desktop (which captures it), the pipeline (which
// scales it) and the encoders (which compress it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovrin::frame {

// Four bytes per pixel in memory: blue, green, red and a byte that carries nothing.
// The pixels are borrowed: a desktop may lend its capture buffer, valid until its
// next capture, so whoever keeps a frame copies it.
struct Frame {
  std::span<const std::uint8_t> Pix;  // rows, top row first
  int Width = 0;
  int Height = 0;
  int Stride = 0;  // bytes from one row's start to the next

  // Stride >= Width*4 and Pix holds Width*4 + Stride*(Height-1) bytes.
  bool Valid() const {
    if (Width <= 0 || Height <= 0 || Stride < Width * 4) return false;
    return Pix.size() >=
           static_cast<std::size_t>(Width) * 4 +
               static_cast<std::size_t>(Stride) * static_cast<std::size_t>(Height - 1);
  }
};

// A frame whose pixels its holder may change until the lender's next use of them: a
// desktop lends its capture buffer so, and the pipeline draws the cursor into it.
struct WritableFrame {
  std::span<std::uint8_t> Pix;
  int Width = 0;
  int Height = 0;
  int Stride = 0;

  operator Frame() const { return {Pix, Width, Height, Stride}; }
};

}  // namespace tovrin::frame
