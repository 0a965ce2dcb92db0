// RTCP comes from the browser: whatever its bytes, reading it for key-frame requests ends
// within the packet and names a PLI, a FIR or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto kind = tovrin::session::keyFrameRequest({data, size});
  if (!kind.empty() && kind != "PLI" && kind != "FIR") std::abort();
  return 0;
}
