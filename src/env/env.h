// The deployment this program talks to, and every name and folder derived from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrin::env {

struct Environment {
  std::string Name;           // "production", "staging" or "local"
  std::string ServerURL;      // the service's agent endpoint
  std::string AppURL;         // the web app users open in a browser
  std::string AppName;        // "Tovrin", "Tovrin Staging", "Tovrin Local"
  std::string dir;            // program name: "tovrin", "tovrin-staging", "tovrin-local"
  std::string TurnHost = {};  // the only TURN host a session may relay through
  // The system-wide server choice, one URL; empty: none is read (tests, and builds' defaults).
  std::string ServerFile = {};

  // $XDG_CONFIG_HOME/dir, else ~/.config/dir.
  std::string ConfigDir() const;
  // $XDG_RUNTIME_DIR/dir, else ConfigDir()/run.
  std::string RuntimeDir() const;
  // $XDG_STATE_HOME/dir, else ~/.local/state/dir: where the log lives.
  std::string StateDir() const;
  std::string Binary() const { return dir; }
  // The notification application id: prefix "." dir with "-" made "_".
  std::string AppID() const;
  // Signaling uses TLS everywhere but in the local deployment.
  bool Secure() const { return Name != "local"; }
};

// Looks up an environment variable; null when unset.
using Lookup = std::function<const char*(const char*)>;

// The environment for a deployment build setting ("local", "staging", anything
// else is production), with the local overrides read through lookup.
Environment ForDeployment(std::string_view setting, const Lookup& lookup);

// This program's environment: its build setting and the process environment.
Environment Current();

// True only for a plain-http URL of a loopback host with no path, query or user.
bool isLoopback(std::string_view url);

// A server a user or the system names: "https://HOST[:PORT]" with nothing else but an
// optional "/", or "http://" for a loopback host. Its origin (scheme and host lower case,
// no trailing "/"), or an error whose text is for the user.
base::Result<std::string> ServerOrigin(std::string_view url);
// The host of an origin from ServerOrigin, without brackets or port.
std::string OriginHost(std::string_view origin);
// The server named by a system-wide file: one URL, blank lines and "#" comments ignored.
// Nothing when the file is missing; an error when it is unreadable or not one good URL.
base::Result<std::optional<std::string>> ReadServerFile(const std::string& path);

// The user's home folder: $HOME, else the password database's, else "/".
std::string HomeDir();

// The path of this program's file: the one SetProgramFile gave, else the file `link` names
// (less the kernel's " (deleted)" mark on a file replaced since the program started).
base::Result<std::string> ProgramFile(const std::string& link = "/proc/self/exe");
// Names the program's file when the running image is not that file but a copy of it (the
// agent that the program carries, see src/cli).
void SetProgramFile(std::string path);

// The program version, a build setting.
const char* Version();

}  // namespace tovrin::env
