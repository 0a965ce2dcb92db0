#include "agent/store.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_read.h"
#include "base/text.h"

namespace tovrin::agent {
namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kCredentialFile = "credential";

}  // namespace

std::string SettingsJSON(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.DeviceName.empty()) j["deviceName"] = s.DeviceName;
  if (!s.DeviceID.empty()) j["deviceID"] = s.DeviceID;
  if (!s.AccountEmail.empty()) j["accountEmail"] = s.AccountEmail;
  if (s.Paused) j["remoteAccessPaused"] = true;
  if (s.KeepReachable) j["keepReachable"] = true;
  if (!s.Server.empty()) j["server"] = s.Server;
  // Replace invalid UTF-8 rather than fail: a name must never block saving.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Settings ParseSettings(std::string_view json) {
  Settings s;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return s;
  base::ReadKey(j, "deviceName", s.DeviceName);
  base::ReadKey(j, "deviceID", s.DeviceID);
  base::ReadKey(j, "accountEmail", s.AccountEmail);
  base::ReadKey(j, "remoteAccessPaused", s.Paused);
  base::ReadKey(j, "keepReachable", s.KeepReachable);
  base::ReadKey(j, "server", s.Server);
  return s;
}

Settings Store::Load() const {
  auto text = base::ReadFile(Dir + "/" + kSettingsFile);
  if (!text) return {};
  return ParseSettings(*text);
}

base::Status Store::Save(const Settings& s) const {
  return base::WriteFileAtomic(Dir, kSettingsFile, SettingsJSON(s));
}

std::optional<std::string> Store::Credential(std::string_view deviceID) const {
  if (deviceID.empty()) return std::nullopt;
  auto text = base::ReadFile(Dir + "/" + kCredentialFile);
  if (!text) return std::nullopt;
  std::string_view line = base::TrimSpace(*text);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view id = line.substr(0, space);
  std::string_view token = line.substr(space + 1);
  if (id != deviceID || token.empty()) return std::nullopt;
  return std::string(token);
}

base::Status Store::SaveCredential(std::string_view deviceID, std::string_view token) const {
  auto bad = [](std::string_view s) {
    return s.empty() || s.find_first_of(" \n") != std::string_view::npos;
  };
  if (bad(deviceID) || bad(token)) return base::Error("invalid credential");
  return base::WriteFileAtomic(Dir, kCredentialFile, fmt::format("{} {}\n", deviceID, token));
}

void Store::DeleteCredential() const { ::unlink((Dir + "/" + kCredentialFile).c_str()); }

}  // namespace tovrin::agent
