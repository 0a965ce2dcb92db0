// The enrollment operations: each turns the service's answer into a result or a
// user-facing error. The client keeps no state between calls.
#include <algorithm>

#include "api/api.h"
#include "base/sleep.h"

namespace tovrin::api {
namespace {

using namespace std::chrono_literals;

base::Error couldntAdd() { return EnrollmentError(kCouldntAdd); }

// A request that got no answer: a cancellation, or an untrusted server, stays itself; the
// rest of the network's trouble is the general text.
base::Error failedToSend(const base::Error& error) {
  if (IsCancelled(error) || error.Kind() == base::ErrorKind::ForPeople) return error;
  return couldntAdd();
}

// Seconds from the service as a duration, bounded so that arithmetic cannot overflow.
std::chrono::milliseconds seconds(std::int64_t s) {
  constexpr std::int64_t kMax = 10LL * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(s, 0, kMax));
}

std::string devicePath(std::string_view deviceID, std::string_view rest = {}) {
  std::string path = "api/devices/";
  path += EscapePathSegment(deviceID);
  if (!rest.empty()) {
    path += '/';
    path += rest;
  }
  return path;
}

// The outcome of a request whose only success is 204 (remove, report).
base::Status noContent(const base::Result<Reply>& reply, bool limited) {
  if (!reply) return failedToSend(reply.error());
  if (reply->Status == 204) return {};
  if (reply->Status == 401) return KeyNoLongerWorksError();
  if (limited && reply->Status == 429) return TooManyAttemptsError();
  return couldntAdd();
}

}  // namespace

bool Client::sleep(std::stop_token stop, std::chrono::milliseconds d) const {
  if (Sleep) return Sleep(stop, d);
  return base::SleepFor(stop, d);
}

Client::Clock::time_point Client::now() const { return Now ? Now() : Clock::now(); }

base::Result<EnrollmentCode> Client::Start(std::stop_token stop, std::string_view name) const {
  StringMap body = Platform;
  body["name"] = std::string(name);
  auto reply = Send(stop, "POST", "api/enrollment", body);
  if (!reply) return failedToSend(reply.error());
  if (reply->Status == 429) return TooManyAttemptsError();
  if (reply->Status != 200) return couldntAdd();
  auto code = ParseEnrollmentCode(reply->Body);
  if (!code || code->DeviceCode.empty() || code->UserCode.empty()) return couldntAdd();
  return *code;
}

base::Result<EnrolledComputer> Client::Poll(std::stop_token stop,
                                            const EnrollmentCode& code) const {
  // The deadline is ours: the service's answers never extend it.
  const Clock::time_point deadline = now() + seconds(code.ExpiresIn);
  std::chrono::milliseconds interval = code.Interval > 0 ? seconds(code.Interval) : 1s;
  for (;;) {
    if (!sleep(stop, interval)) return CancelledError();
    if (now() >= deadline) return EnrollmentError(kCodeExpired);
    auto reply =
        Send(stop, "POST", "api/enrollment/token", StringMap{{"device_code", code.DeviceCode}});
    if (!reply) {
      if (stop.stop_requested()) return CancelledError();
      // An untrusted server does not become trusted by asking again.
      if (reply.error().Kind() == base::ErrorKind::ForPeople) return reply.error();
      continue;  // passing network trouble: try again next round
    }
    const std::string error = ParseErrorField(reply->Body);
    const long status = reply->Status;
    if (status == 200) {
      auto computer = ParseEnrolledComputer(reply->Body);
      if (!computer || computer->DeviceID.empty() || computer->DeviceToken.empty()) {
        return couldntAdd();
      }
      return *computer;
    }
    if (status == 400 && error == "authorization_pending") continue;
    if ((status == 400 && error == "slow_down") || status == 429) {
      interval += 5s;
      continue;
    }
    if (status == 400 && error == "expired_token") return EnrollmentError(kCodeExpired);
    if (status == 400 && error == "access_denied") return EnrollmentError(kDeclined);
    if (status == 400 && error == "invalid_grant") return EnrollmentError(kCodeInvalid);
    if (status >= 500) continue;
    return couldntAdd();
  }
}

base::Result<std::string> Client::ReplaceCredential(std::stop_token stop, std::string_view deviceID,
                                                    std::string_view token) const {
  auto reply = Send(stop, "POST", devicePath(deviceID, "credential"), std::nullopt, token);
  if (!reply) return failedToSend(reply.error());
  if (reply->Status == 401) return KeyNoLongerWorksError();
  if (reply->Status != 200) return couldntAdd();
  std::string fresh = ParseDeviceToken(reply->Body);
  if (fresh.empty()) return couldntAdd();
  return fresh;
}

base::Status Client::Remove(std::stop_token stop, std::string_view deviceID,
                            std::string_view token) const {
  return noContent(Send(stop, "DELETE", devicePath(deviceID), std::nullopt, token), false);
}

base::Status Client::Report(std::stop_token stop, std::string_view deviceID, std::string_view token,
                            std::string_view reason) const {
  auto reply = Send(stop, "POST", devicePath(deviceID, "report"),
                    StringMap{{"reason", std::string(reason)}}, token);
  return noContent(reply, true);
}

}  // namespace tovrin::api
