#include "encode/vp9_header.h"

#include <optional>

namespace tovrin::encode {
namespace {

// Bits most significant first, as the header is written.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<unsigned> Read(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= data_.size() * 8) return std::nullopt;
      v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class BitWriter {
 public:
  void Write(unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) out_.push_back(0);
      if ((v >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
      ++bits_;
    }
  }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  int bits_ = 0;
};

// The slot the frame's picture was stored in, and its profile.
struct Stored {
  unsigned profile = 0;
  unsigned slot = 0;
};

std::optional<Stored> storedSlot(std::span<const std::uint8_t> frame) {
  // A superframe (its index is in the last byte) carries hidden frames beside the shown
  // one; libvpx makes them only with alternate references, which a screen does not use.
  if (frame.empty() || (frame.back() & 0xe0) == 0xc0) return std::nullopt;
  BitReader r(frame);
  auto marker = r.Read(2), low = r.Read(1), high = r.Read(1);
  if (!marker || *marker != 2 || !low || !high) return std::nullopt;
  const unsigned profile = *high << 1 | *low;
  if (profile == 3 && !r.Read(1)) return std::nullopt;
  auto existing = r.Read(1);
  if (!existing) return std::nullopt;
  if (*existing == 1) {
    auto slot = r.Read(3);
    if (!slot) return std::nullopt;
    return Stored{profile, *slot};
  }
  auto type = r.Read(1), shown = r.Read(1), resilient = r.Read(1);
  if (!type || !shown || !resilient || *shown == 0) return std::nullopt;
  if (*type == 0) return Stored{profile, 0};               // a key frame fills every slot
  if (*resilient == 0 && !r.Read(2)) return std::nullopt;  // reset_frame_context
  auto refresh = r.Read(8);
  if (!refresh || *refresh == 0) return std::nullopt;
  unsigned slot = 0;
  while (((*refresh >> slot) & 1u) == 0) ++slot;
  return Stored{profile, slot};
}

}  // namespace

std::vector<std::uint8_t> vp9ShowAgain(std::span<const std::uint8_t> frame) {
  auto stored = storedSlot(frame);
  if (!stored) return {};
  BitWriter w;
  w.Write(2, 2);  // frame marker
  w.Write(stored->profile & 1u, 1);
  w.Write(stored->profile >> 1, 1);
  if (stored->profile == 3) w.Write(0, 1);
  w.Write(1, 1);  // show_existing_frame
  w.Write(stored->slot, 3);
  return w.Take();
}

}  // namespace tovrin::encode
