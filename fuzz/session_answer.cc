// The browser's answer arrives through the service as text: whatever its bytes, reading
// its codec either finds none or a named one, never an auxiliary format, taken from the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "session/answer.h"
#include "session/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  auto codec = tovrin::session::answeredCodec(sdp);
  if (!codec) return 0;
  std::string name = tovrin::base::ToLower(codec->Codec.Name);
  if (name.empty() || name == "rtx" || name == "red" || name == "ulpfec" || name == "flexfec-03") {
    std::abort();
  }
  if (codec->PayloadType < 0 || sdp.find(codec->Codec.Name) == std::string_view::npos) std::abort();
  return 0;
}
