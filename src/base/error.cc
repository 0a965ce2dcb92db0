#include "base/error.h"

namespace tovrin::base {

Error Error::Wrap(std::string_view step, Error cause) {
  Error e(fmt::format("{}: {}", step, cause.Message()));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace tovrin::base
