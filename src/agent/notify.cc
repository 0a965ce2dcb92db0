#include "agent/notify.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"

namespace tovrin::agent {

void Notify(std::string_view summary, std::string_view body, const env::Environment& e) {
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    bus = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error&) {
    return;  // no session bus, so nobody to show it to
  }
  try {
    // The proxy borrows the connection, so no event-loop thread is started for one call.
    auto proxy =
        sdbus::createProxy(*bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    std::map<std::string, sdbus::Variant> hints{
        {"urgency", sdbus::Variant(std::uint8_t{1})},
        {"desktop-entry", sdbus::Variant(e.AppID())},
    };
    std::uint32_t id = 0;
    proxy->callMethod("Notify")
        .onInterface("org.freedesktop.Notifications")
        .withArguments(e.AppName, std::uint32_t{0}, e.dir, std::string(summary), std::string(body),
                       std::vector<std::string>{}, hints, std::int32_t{-1})
        .storeResultsTo(id);
  } catch (const sdbus::Error& err) {
    base::Logf("notification: {}", err.what());
  }
}

void Notifier::Show(std::string summary, std::string body) {
  shows_.Spawn([this, summary = std::move(summary), body = std::move(body)](std::stop_token) {
    Notify(summary, body, env_);
  });
}

}  // namespace tovrin::agent
