// Test helper: libvpx's own decoder, loaded at run time like the encoder, to read back
// what the encoder produced.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tovrin::encode {

struct DecodedPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Y, U, V;  // tightly packed planes, chroma at half size
};

class VPXDecoder {
 public:
  // codec is "VP8" or "VP9"; Error() says why when the decoder could not be made.
  explicit VPXDecoder(const std::string& codec);
  ~VPXDecoder();
  VPXDecoder(const VPXDecoder&) = delete;
  VPXDecoder& operator=(const VPXDecoder&) = delete;

  const std::string& Error() const { return error_; }
  // Whether the compressed frame is a key frame, by libvpx's own reading of it.
  bool IsKeyFrame(std::span<const std::uint8_t> data) const;
  // Decodes one compressed frame; false (and Error()) when libvpx refuses it.
  bool Decode(std::span<const std::uint8_t> data, DecodedPicture& picture);

 private:
  struct state;
  std::unique_ptr<state> s_;
  std::string error_;
};

}  // namespace tovrin::encode
