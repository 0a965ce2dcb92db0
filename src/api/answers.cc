// Reading the service's answers. They are remote input: nothing here throws, and a
// key of the wrong type counts as absent.
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "base/json_read.h"

namespace tovrin::api {
namespace {

using nlohmann::json;

std::optional<json> object(std::string_view body) {
  json j = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::string stringAt(const json& j, const char* key) {
  return base::KeyAs<std::string>(j, key).value_or("");
}

std::int64_t integerAt(const json& j, const char* key) {
  if (auto v = base::KeyAs<std::int64_t>(j, key)) return *v;
  // Too large for a count of seconds: saturate rather than wrap.
  return base::KeyAs<std::uint64_t>(j, key) ? INT64_MAX : 0;
}

bool boolAt(const json& j, const char* key) { return base::KeyAs<bool>(j, key).value_or(false); }

}  // namespace

std::string EnrollmentCode::DisplayCode() const {
  if (UserCode.size() != 8) return UserCode;
  return UserCode.substr(0, 4) + "-" + UserCode.substr(4);
}

std::optional<EnrollmentCode> ParseEnrollmentCode(std::string_view body) {
  auto j = object(body);
  if (!j) return std::nullopt;
  return EnrollmentCode{stringAt(*j, "device_code"), stringAt(*j, "user_code"),
                        integerAt(*j, "expires_in"), integerAt(*j, "interval")};
}

std::optional<EnrolledComputer> ParseEnrolledComputer(std::string_view body) {
  auto j = object(body);
  if (!j) return std::nullopt;
  return EnrolledComputer{stringAt(*j, "deviceID"), stringAt(*j, "deviceToken"),
                          stringAt(*j, "accountEmail"), boolAt(*j, "newAccount")};
}

std::string ParseErrorField(std::string_view body) {
  auto j = object(body);
  return j ? stringAt(*j, "error") : std::string();
}

std::string ParseDeviceToken(std::string_view body) {
  auto j = object(body);
  return j ? stringAt(*j, "deviceToken") : std::string();
}

}  // namespace tovrin::api
