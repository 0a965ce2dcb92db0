// The service's HTTP answers are remote input: every body must parse into the records
// or into nothing, without a crash, whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto code = tovrin::api::ParseEnrollmentCode(body)) (void)code->DisplayCode();
  (void)tovrin::api::ParseEnrolledComputer(body);
  (void)tovrin::api::ParseErrorField(body);
  (void)tovrin::api::ParseDeviceToken(body);
  return 0;
}
