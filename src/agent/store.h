// The agent's persistent state: settings.json and the credential file, both in
// one owner-only folder, both written atomically.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrin::agent {

struct Settings {
  std::string DeviceName;
  std::string DeviceID;
  std::string AccountEmail;
  bool Paused = false;
  bool KeepReachable = false;
  // The server the user chose with add; empty: the system's choice, else the build's.
  std::string Server = {};

  bool operator==(const Settings&) const = default;
};

// The JSON text of settings.json (empty and false values left out), and back.
// Parsing is lenient: a key of the wrong type counts as absent; bad JSON yields
// empty settings.
std::string SettingsJSON(const Settings& s);
Settings ParseSettings(std::string_view json);

class Store {
 public:
  explicit Store(std::string dir) : Dir(std::move(dir)) {}

  // Never fails: a missing, unreadable or invalid file gives empty settings.
  Settings Load() const;
  base::Status Save(const Settings& s) const;

  // The token stored for deviceID, read from the disk on every call.
  std::optional<std::string> Credential(std::string_view deviceID) const;
  base::Status SaveCredential(std::string_view deviceID, std::string_view token) const;
  // Removes the credential file; errors are ignored.
  void DeleteCredential() const;

  std::string Dir;
};

}  // namespace tovrin::agent
