// Test rig: private D-Bus buses and python3-dbusmock services on them.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rig/process.h"

namespace tovrin::rig {

// A dbus-daemon of its own, listening in a private folder, open to every client.
class DBusBus {
 public:
  enum class Kind { Session, System };

  explicit DBusBus(Kind kind = Kind::Session);
  DBusBus(const DBusBus&) = delete;
  DBusBus& operator=(const DBusBus&) = delete;

  Kind kind() const { return kind_; }
  const std::string& Address() const { return address_; }
  // The variable that points a program at this bus: DBUS_SESSION_BUS_ADDRESS or
  // DBUS_SYSTEM_BUS_ADDRESS.
  const char* AddressVariable() const;
  // "NAME=address", for a child's environment.
  std::string EnvChange() const { return std::string(AddressVariable()) + "=" + address_; }
  // A new connection to this bus.
  std::unique_ptr<sdbus::IConnection> Connect() const;

 private:
  Kind kind_;
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// A dbusmock template ("notification_daemon", "logind", ...) served on a bus, ready
// once it owns busName. Calls to its objects are recorded and can be read back.
class DBusMock {
 public:
  DBusMock(const DBusBus& bus, const std::string& templateName, const std::string& busName,
           const std::string& parametersJSON = "");
  DBusMock(const DBusMock&) = delete;
  DBusMock& operator=(const DBusMock&) = delete;

  // The arguments of each recorded call of method on the object, oldest first.
  std::vector<std::vector<sdbus::Variant>> MethodCalls(const std::string& objectPath,
                                                       const std::string& method);
  // Forgets the calls recorded on the object.
  void ClearCalls(const std::string& objectPath);
  // A proxy for one of the mock's objects, to call its methods or the mock interface's.
  std::unique_ptr<sdbus::IProxy> Object(const std::string& objectPath);

 private:
  std::string busName_;
  std::unique_ptr<Child> mock_;
  std::unique_ptr<sdbus::IConnection> conn_;
};

// A StatusNotifierWatcher as a tray host runs it, on a bus: it records the services of
// the items that register with it.
class SniWatcher {
 public:
  explicit SniWatcher(const DBusBus& bus);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  std::vector<std::string> Items();

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mu_;
  std::vector<std::string> items_;
};

}  // namespace tovrin::rig
