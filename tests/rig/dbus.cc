#include "rig/dbus.h"

#include <stdexcept>

namespace tovrin::rig {
namespace {

constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// Everything allowed: the tests are the only clients.
std::string busConfig(DBusBus::Kind kind, const std::string& dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>" +
         std::string(kind == DBusBus::Kind::System ? "system" : "session") +
         "</type>\n"
         "  <listen>unix:dir=" +
         dir +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

DBusBus::DBusBus(Kind kind) : kind_(kind) {
  WriteText(dir_ / "bus.conf", busConfig(kind, dir_.path()));
  daemon_ = std::make_unique<Child>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork", "--print-address=1"});
  // The address is printed once the bus accepts connections.
  bool ready = Eventually([&] { return daemon_->Out().find('\n') != std::string::npos; });
  if (!ready) throw std::runtime_error("dbus-daemon did not start: " + daemon_->Err());
  address_ = daemon_->Out();
  address_.erase(address_.find('\n'));
}

const char* DBusBus::AddressVariable() const {
  return kind_ == Kind::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

std::unique_ptr<sdbus::IConnection> DBusBus::Connect() const {
  return sdbus::createSessionBusConnectionWithAddress(address_);
}

DBusMock::DBusMock(const DBusBus& bus, const std::string& templateName, const std::string& busName,
                   const std::string& parametersJSON)
    : busName_(busName), conn_(bus.Connect()) {
  // Debian's own python3 has dbusmock; another one may come first on PATH.
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--template", templateName};
  if (bus.kind() == DBusBus::Kind::System) argv.insert(argv.begin() + 3, "--system");
  if (!parametersJSON.empty()) {
    argv.push_back("--parameters");
    argv.push_back(parametersJSON);
  }
  mock_ = std::make_unique<Child>(argv, EnvChanges{bus.EnvChange()});

  auto daemon = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool ready = Eventually([&] {
    bool owned = false;
    daemon->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(busName_)
        .storeResultsTo(owned);
    return owned || mock_->Wait(std::chrono::milliseconds(0)).has_value();
  });
  if (!ready || mock_->Wait(std::chrono::milliseconds(0)).has_value()) {
    throw std::runtime_error("dbusmock " + templateName + " did not start: " + mock_->Err());
  }
}

std::unique_ptr<sdbus::IProxy> DBusMock::Object(const std::string& objectPath) {
  return sdbus::createProxy(*conn_, busName_, objectPath);
}

std::vector<std::vector<sdbus::Variant>> DBusMock::MethodCalls(const std::string& objectPath,
                                                               const std::string& method) {
  std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> calls;
  Object(objectPath)
      ->callMethod("GetMethodCalls")
      .onInterface(kMockInterface)
      .withArguments(method)
      .storeResultsTo(calls);
  std::vector<std::vector<sdbus::Variant>> out;
  for (auto& call : calls) out.push_back(std::get<1>(call));
  return out;
}

void DBusMock::ClearCalls(const std::string& objectPath) {
  Object(objectPath)->callMethod("ClearCalls").onInterface(kMockInterface);
}

SniWatcher::SniWatcher(const DBusBus& bus) : conn_(bus.Connect()) {
  constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  conn_->requestName(kWatcher);
  object_ = sdbus::createObject(*conn_, "/StatusNotifierWatcher");
  object_->registerMethod("RegisterStatusNotifierItem")
      .onInterface(kWatcher)
      .implementedAs([this](const std::string& service) {
        std::lock_guard lock(mu_);
        items_.push_back(service);
      });
  object_->finishRegistration();
  conn_->enterEventLoopAsync();
}

SniWatcher::~SniWatcher() {
  conn_->leaveEventLoop();
  object_.reset();
}

std::vector<std::string> SniWatcher::Items() {
  std::lock_guard lock(mu_);
  return items_;
}

}  // namespace tovrin::rig
