#include <algorithm>

#include "api/api.h"

namespace tovrin::api {

base::Error EnrollmentError(std::string_view text) { return base::Error(std::string(text)); }

bool IsEnrollmentError(const base::Error& error) {
  static constexpr std::string_view texts[] = {kCouldntAdd, kTooManyAttempts, kCodeExpired,
                                               kDeclined,   kCodeInvalid,     kKeyNoLongerWorks};
  return std::find(std::begin(texts), std::end(texts), error.Message()) != std::end(texts);
}

bool IsCancelled(const base::Error& error) { return error.Is(kCancelled); }

}  // namespace tovrin::api
