// The encoder interface shared by the video pipeline and the encoders: what an encoder is
// opened with, what it does with frames, and the factory through which a session learns
// which codecs this computer can offer and opens an encoder for the one the browser chose.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/frame.h"

namespace tovrin::encode {

// Encoders take the frame module's frames as their own.
using frame::Frame;

// H.264 profiles; other values may appear and are named "unknown profile".
enum Profile : int {
  ConstrainedBaseline = 0,
  High = 1,
  High444 = 2,
};

std::string_view ProfileName(Profile profile);

// What an encoder is opened with.
struct Config {
  int Width = 0;
  int Height = 0;
  encode::Profile Profile = ConstrainedBaseline;  // H.264 only
  int Level = 0;      // H.264 level_idc (31 = 3.1); 0 lets the encoder choose
  int Bitrate = 0;    // bit/s
  int Framerate = 0;  // frames/s
};

// What a probe of an encoder backend found.
struct Capabilities {
  bool Available = false;
  bool FullChroma = false;  // H.264 4:4:4 possible (GPU only)
  int MaxWidth = 0;         // GPU only
  int MaxHeight = 0;        // GPU only
  int MaxLevel = 0;         // highest H.264 level_idc (GPU only)
  std::string Reason;       // when not available: why, in words
};

// A codec as negotiated with the browser: its name and fmtp parameters.
struct Codec {
  std::string Name;  // "VP8", "VP9", "H264"
  std::map<std::string, std::string> Parameters;

  // "profile-level-id" in lower case, or empty.
  std::string ProfileLevelID() const;
  // H.264 whose profile-level-id names High 4:4:4 Predictive ("f4...").
  bool FullChroma() const;

  bool operator==(const Codec&) const = default;
};

// One compressed frame as the encoder made it.
struct EncodedFrame {
  std::vector<std::uint8_t> Data;  // the complete access unit, possibly empty
  bool Key = false;                // the encoder made a key frame
};

// One open encoder. Its operations are serialised by its own lock, so Close from one
// thread and Encode from another are safe.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Releases the encoder; harmless when repeated. Later Encode and SetRates fail.
  virtual void Close() = 0;
  // Compresses one frame of the size the encoder was opened with; the result is owned by
  // the caller.
  virtual base::Result<EncodedFrame> Encode(const Frame& frame, bool keyFrame) = 0;
  virtual std::string Name() const = 0;
  // New target bit rate (bit/s) and frame rate; both must be positive.
  virtual base::Status SetRates(int bitrate, int framerate) = 0;
  // A frame that shows the last encoded picture again, made without encoding, which a
  // decoder takes in order after it; nothing when this encoder cannot make one.
  virtual std::optional<EncodedFrame> Repeat() { return std::nullopt; }
  // The encoder runs on a GPU.
  virtual bool Hardware() const { return false; }
};

// The source of encoders and of the codecs to offer. Immutable, usable from any thread.
class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  // The codecs to offer, in order of preference.
  virtual std::vector<Codec> Codecs() const = 0;
  virtual base::Result<std::unique_ptr<Encoder>> New(const Codec& codec, int width, int height,
                                                     int bitrate, int framerate) const = 0;
  // Largest frame area the software encoder is meant for; 0 when not software.
  virtual int SoftwareMaxPixels() const = 0;
  // Short name of the backend.
  virtual std::string Version() const = 0;
};

// The factory for this computer: the GPU encoder when it works (and TOVRIN_VIDEO is not
// "software"), else libvpx, else one that encodes nothing. Logs one line unless the GPU
// is chosen.
std::shared_ptr<const EncoderFactory> NewEncoderFactory();

// The backend probes, each run once per process on first use and then cached.
const Capabilities& GPUProbe();
const Capabilities& SoftwareProbe();

// The encoders themselves.
base::Result<std::unique_ptr<Encoder>> NewVPX(std::string_view codecName, const Config& config);
base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config& config);

}  // namespace tovrin::encode
