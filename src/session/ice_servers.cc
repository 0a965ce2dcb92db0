#include "session/ice_servers.h"

#include "base/json_read.h"
#include "base/text.h"

namespace tovrin::session {
namespace {

// Stable insertion sort by key; equal keys keep their order.
template <typename T, typename Key>
void insertionSort(std::vector<T>& items, Key key) {
  for (std::size_t i = 1; i < items.size(); i++) {
    for (std::size_t j = i; j > 0 && key(items[j]) < key(items[j - 1]); j--) {
      std::swap(items[j], items[j - 1]);
    }
  }
}

}  // namespace

std::vector<std::string> AllowedTurnURLs(std::string_view turnHost) {
  std::string host = base::ToLower(turnHost);
  return {"turn:" + host + ":3478?transport=udp", "turns:" + host + ":443?transport=tcp",
          "turns:" + host + ":5349?transport=tcp"};
}

std::vector<IceServer> ParseIceServers(const nlohmann::json& value, std::string_view turnHost) {
  std::vector<IceServer> servers;
  if (!value.is_array()) return servers;
  const std::vector<std::string> allowed = AllowedTurnURLs(turnHost);
  auto priority = [&](const std::string& url) {
    std::string lower = base::ToLower(url);
    for (std::size_t i = 0; i < allowed.size(); i++) {
      if (lower == allowed[i]) return static_cast<int>(i);
    }
    return -1;
  };
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    IceServer server;
    base::ReadKey(element, "username", server.Username);
    base::ReadKey(element, "credential", server.Credential);
    if (server.Username.empty() || server.Credential.empty()) continue;
    auto urls = element.find("urls");
    if (urls == element.end()) continue;
    auto take = [&](const nlohmann::json& url) {
      if (url.is_string() && priority(url.get_ref<const std::string&>()) >= 0) {
        server.URLs.push_back(url.get<std::string>());
      }
    };
    if (urls->is_array()) {
      for (const auto& url : *urls) take(url);
    } else {
      take(*urls);
    }
    if (server.URLs.empty()) continue;
    insertionSort(server.URLs, priority);
    servers.push_back(std::move(server));
  }
  insertionSort(servers, [&](const IceServer& s) { return priority(s.URLs.front()); });
  return servers;
}

}  // namespace tovrin::session
