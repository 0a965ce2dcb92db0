// The pure frame work of the video pipeline: the size a frame is sent at, the box-filter
// scaler and drawing the mouse cursor into a captured frame.
#pragma once

#include <cstdint>
#include <vector>

#include "base/worker_pool.h"
#include "desktop/desktop.h"
#include "frame/frame.h"

namespace tovrin::session {

// A frame size; 0 in either field means no limit where it is a target.
struct StreamDimensions {
  int Width = 0;
  int Height = 0;

  bool operator==(const StreamDimensions&) const = default;
};

// The size a width x height frame is sent at for a target: the aspect ratio kept, both
// sides even, never enlarged, and no side below 160 pixels unless the source is smaller.
StreamDimensions fitWithin(int width, int height, StreamDimensions target);

// A scaled side (at most a screen's) rounded down to even, and at least 2.
int evenSide(double side);

// What scaling reuses from one frame to the next, so that the frame path allocates only
// when the sizes grow: the output pixels, the column map, the workers and their rows.
class ScaleBuffer {
 public:
  // Workers per frame: min(processors, 8) by default.
  explicit ScaleBuffer(int workers = base::WorkerPool::Processors(8));

 private:
  friend frame::Frame scaleFrame(const frame::Frame&, int, int, ScaleBuffer&);

  base::WorkerPool pool_;
  std::vector<std::uint8_t> pix_;
  std::vector<int> columns_;                      // x0 of each output column, and W
  std::vector<std::vector<std::uint32_t>> sums_;  // per worker: summed rows, 4 per pixel
  std::vector<std::uint64_t> reciprocals_;        // exact division by small areas
};

// Area average of a valid source frame into w x h (both at least 1); byte 3 is 255. The
// result, stride w * 4, lives in the buffer until its next use.
frame::Frame scaleFrame(const frame::Frame& source, int w, int h, ScaleBuffer& buffer);

// Draws a straight-alpha cursor whose hot spot is at the pointer into BGRX pixels, in
// place; the part outside the picture is clipped and byte 3 is left alone.
void bakeCursor(const frame::WritableFrame& frame, const desktop::Cursor& cursor,
                desktop::Point pointer);

}  // namespace tovrin::session
