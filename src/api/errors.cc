#include "api/api.h"

namespace tovrin::api {

base::Error EnrollmentError(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::ForPeople);
}

base::Error KeyNoLongerWorksError() {
  return base::Error(std::string(kKeyNoLongerWorks), base::ErrorKind::Unauthorized);
}

base::Error TooManyAttemptsError() {
  return base::Error(std::string(kTooManyAttempts), base::ErrorKind::RateLimited);
}

bool IsEnrollmentError(const base::Error& error) {
  switch (error.Kind()) {
    case base::ErrorKind::ForPeople:
    case base::ErrorKind::Unauthorized:
    case base::ErrorKind::RateLimited:
      return true;
    default:
      return false;
  }
}

base::Error CancelledError() {
  return base::Error(std::string(kCancelled), base::ErrorKind::Cancelled);
}

bool IsCancelled(const base::Error& error) { return error.Is(base::ErrorKind::Cancelled); }

}  // namespace tovrin::api
