// Lines on the control socket come from other programs of the user: every line must
// decode into a request, an answer, or nothing, without a crash, whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto request = tovrin::agent::ParseRequest(line)) {
    (void)tovrin::agent::RequestJSON(*request);
  }
  if (auto response = tovrin::agent::ParseResponse(line)) {
    (void)tovrin::agent::ResponseJSON(*response);
  }
  return 0;
}
