// The agent's HTTP requests to the service: the device-code grant that adds this
// computer to an account, and the requests an added computer makes with its token.
// Every outcome is a result or an error whose text can be shown to the user as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrin::api {

// The texts of enrollment errors.
inline constexpr std::string_view kCouldntAdd = "Couldn't add this computer. Try again.";
inline constexpr std::string_view kTooManyAttempts =
    "Too many attempts. Wait a minute and try again.";
inline constexpr std::string_view kCodeExpired = "The code expired. Start again.";
inline constexpr std::string_view kDeclined = "Approval was declined in the browser.";
inline constexpr std::string_view kCodeInvalid = "This code is no longer valid. Start again.";
inline constexpr std::string_view kKeyNoLongerWorks =
    "This computer's sign-in key no longer works. Add it to your account again.";

// The error of an operation that was cancelled; never an enrollment error.
inline constexpr std::string_view kCancelled = "operation cancelled";

// An error whose text is itself the user-facing sentence (kind Enrollment).
base::Error EnrollmentError(std::string_view text);
// The enrollment errors the model acts on, each of its own kind.
base::Error KeyNoLongerWorksError();
base::Error TooManyAttemptsError();
// True for any of the errors above, not for one that wraps them.
bool IsEnrollmentError(const base::Error& error);
// The server's certificate failed verification: "The server HOST could not be trusted:
// REASON.", of kind ForPeople.
base::Error UntrustedServerError(std::string_view host, std::string_view reason);
// The reason for an X.509 verification result; 0 means the name did not match.
std::string VerifyFailureReason(long verifyResult);
// kCancelled, of kind Cancelled.
base::Error CancelledError();
// True when the error or one it wraps is a cancellation.
bool IsCancelled(const base::Error& error);

// The answer of the enrollment start.
struct EnrollmentCode {
  std::string DeviceCode;  // secret; the agent polls with it
  std::string UserCode;    // the user approves it in the browser
  std::int64_t ExpiresIn = 0;
  std::int64_t Interval = 0;

  // An 8-byte code as "ABCD-EFGH"; any other code unchanged.
  std::string DisplayCode() const;
};

// The answer of a successful poll.
struct EnrolledComputer {
  std::string DeviceID;
  std::string DeviceToken;  // secret: the computer's sign-in key
  std::string AccountEmail;
  bool NewAccount = false;
};

// The reasons a report accepts.
inline constexpr std::string_view kReportReasons[] = {"asked-to-install", "unknown-account",
                                                      "unwanted-access"};

// How requests are made.
struct HTTPOptions {
  std::chrono::milliseconds Timeout = std::chrono::seconds(20);  // whole request
};

// One answer of the service: its status and at most the first MiB of its body.
struct Reply {
  long Status = 0;
  std::string Body;
};

inline constexpr std::size_t kMaxBody = 1 << 20;

using StringMap = std::map<std::string, std::string>;

class Client {
 public:
  using Clock = std::chrono::steady_clock;
  // Waits for the duration; false when the stop came first.
  using SleepFunc = std::function<bool(std::stop_token, std::chrono::milliseconds)>;
  using NowFunc = std::function<Clock::time_point()>;

  std::string BaseURL;  // the service's agent endpoint, without a trailing "/"
  HTTPOptions HTTP;
  SleepFunc Sleep;     // unset: a real wait that the stop ends early
  NowFunc Now;         // unset: the steady clock
  StringMap Platform;  // extra fields of the enrollment start, e.g. {"platform": "linux"}

  base::Result<EnrollmentCode> Start(std::stop_token stop, std::string_view name) const;
  // Polls until the user decides, the code expires, an error or the stop.
  base::Result<EnrolledComputer> Poll(std::stop_token stop, const EnrollmentCode& code) const;
  // The new token; the old one no longer works after success.
  base::Result<std::string> ReplaceCredential(std::stop_token stop, std::string_view deviceID,
                                              std::string_view token) const;
  base::Status Remove(std::stop_token stop, std::string_view deviceID,
                      std::string_view token) const;
  base::Status Report(std::stop_token stop, std::string_view deviceID, std::string_view token,
                      std::string_view reason) const;

  // One request to BaseURL/path with an optional JSON body of strings and bearer token.
  // Transport failures and cancellation are errors; any HTTP status is a reply.
  base::Result<Reply> Send(std::stop_token stop, std::string_view method, std::string_view path,
                           const std::optional<StringMap>& body, std::string_view token = {}) const;

 private:
  bool sleep(std::stop_token stop, std::chrono::milliseconds d) const;
  Clock::time_point now() const;
};

// Escapes text as one URL path segment: everything but unreserved characters.
std::string EscapePathSegment(std::string_view segment);

// The service's answers, read leniently: a key of the wrong type counts as absent.
// Null when the body is not a JSON object.
std::optional<EnrollmentCode> ParseEnrollmentCode(std::string_view body);
std::optional<EnrolledComputer> ParseEnrolledComputer(std::string_view body);
// The string `error` of an answer; empty when missing or unreadable.
std::string ParseErrorField(std::string_view body);
// The `deviceToken` of a key replacement; empty when missing or unreadable.
std::string ParseDeviceToken(std::string_view body);

}  // namespace tovrin::api
