#include "agent/store.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace tovrin::agent {
namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kCredentialFile = "credential";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

void readString(const nlohmann::json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
}

void readBool(const nlohmann::json& j, const char* key, bool& out) {
  if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

std::string SettingsJSON(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.DeviceName.empty()) j["deviceName"] = s.DeviceName;
  if (!s.DeviceID.empty()) j["deviceID"] = s.DeviceID;
  if (!s.AccountEmail.empty()) j["accountEmail"] = s.AccountEmail;
  if (s.Paused) j["remoteAccessPaused"] = true;
  if (s.KeepReachable) j["keepReachable"] = true;
  // Replace invalid UTF-8 rather than fail: a name must never block saving.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Settings ParseSettings(std::string_view json) {
  Settings s;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return s;
  readString(j, "deviceName", s.DeviceName);
  readString(j, "deviceID", s.DeviceID);
  readString(j, "accountEmail", s.AccountEmail);
  readBool(j, "remoteAccessPaused", s.Paused);
  readBool(j, "keepReachable", s.KeepReachable);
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
  std::string_view line = trimSpace(*text);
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
