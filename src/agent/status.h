// The snapshot of the agent that clients see: built by the model, carried over
// the control socket as JSON, printed by the command line.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovrin::agent {

struct SessionStatus {
  bool active = false;
  std::string summary;
  bool operator==(const SessionStatus&) const = default;
};

struct PendingCodeStatus {
  std::string userCode;
  std::string displayCode;
  std::string approvalURL;
  std::string expiresAt;  // RFC 3339 with fractional seconds and zone offset
  bool operator==(const PendingCodeStatus&) const = default;
};

struct PendingComputerStatus {
  std::string accountEmail;
  bool newAccount = false;
  int allowInSeconds = 0;
  bool operator==(const PendingComputerStatus&) const = default;
};

struct DesktopStatus {
  std::string display;
  std::string session = "none";
  std::string server;
  bool screen = false;
  bool input = false;
  bool resizable = false;
  std::string problem;
  bool operator==(const DesktopStatus&) const = default;
};

struct Status {
  std::string app;
  std::string environment;
  std::string version;
  std::string appURL;
  std::string server;  // the server this computer is added to, or would be
  bool enrolled = false;
  std::string deviceName;
  std::string accountEmail;
  bool online = false;
  bool paused = false;
  bool keepReachable = false;
  bool keptAwake = false;
  std::string keepReachableProblem;
  bool openAtLogin = false;
  bool working = false;
  std::optional<SessionStatus> session;
  std::optional<PendingCodeStatus> pendingCode;
  std::optional<PendingComputerStatus> pendingComputer;
  std::string error;
  std::string notice;
  DesktopStatus desktop;
  bool operator==(const Status&) const = default;
};

// A time as RFC 3339 in local time, with fractional seconds when there are any.
std::string RFC3339(std::chrono::system_clock::time_point t);

// The JSON form, keys in a fixed order, optional ones left out when empty.
nlohmann::ordered_json StatusJSON(const Status& s);
// Lenient: a missing key or one of the wrong type keeps the default.
Status ParseStatus(const nlohmann::json& j);

}  // namespace tovrin::agent
