#include "session/ice_servers.h"

#include <arpa/inet.h>

#include <cctype>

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

// A host as compared: names lower case, IP addresses in their one written form. A colon
// is only allowed where the URL bracketed the host (IPv6); empty when it is no host.
std::string canonicalHost(std::string_view host, bool bracketed) {
  std::string h = base::ToLower(host);
  if (h.empty()) return {};
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (!bracketed) return {};
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return text;
  }
  for (unsigned char c : h) {
    if (!std::isalnum(c) && c != '-' && c != '.') return {};
  }
  return h;
}

}  // namespace

std::vector<std::string> AllowedTurnURLs(std::string_view turnHost) {
  std::string host = base::ToLower(turnHost);
  return {"turn:" + host + ":3478?transport=udp", "turns:" + host + ":443?transport=tcp",
          "turns:" + host + ":5349?transport=tcp"};
}

int RelayPriority(std::string_view url, const RelayRule& rule) {
  const std::string lower = base::ToLower(url);
  std::string_view rest = lower;
  bool secure = false;
  if (rest.starts_with("turns:")) {
    secure = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("turn:")) {
    rest.remove_prefix(5);
  } else {
    return -1;
  }
  std::string host;
  if (rest.starts_with("[")) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return -1;
    host = canonicalHost(rest.substr(1, close - 1), true);
    if (host.find(':') == std::string::npos) return -1;  // brackets hold IPv6 only
    rest.remove_prefix(close + 1);
  } else {
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return -1;
    host = canonicalHost(rest.substr(0, colon), false);
    rest.remove_prefix(colon);
  }
  if (host.empty()) return -1;
  int priority = -1;
  if (!secure && rest == ":3478?transport=udp") priority = 0;
  if (!secure && rest == ":3478?transport=tcp" && rule.plainTCP) priority = 1;
  if (secure && rest == ":443?transport=tcp") priority = 2;
  if (secure && rest == ":5349?transport=tcp") priority = 3;
  if (priority < 0) return -1;
  for (const std::string& allowed : rule.hosts) {
    if (canonicalHost(allowed, true) == host) return priority;
  }
  return -1;
}

std::vector<IceServer> ParseIceServers(const nlohmann::json& value, std::string_view turnHost) {
  return ParseIceServers(value, RelayRule{{std::string(turnHost)}, false});
}

std::vector<IceServer> ParseIceServers(const nlohmann::json& value, const RelayRule& rule) {
  std::vector<IceServer> servers;
  if (!value.is_array()) return servers;
  auto priority = [&](const std::string& url) { return RelayPriority(url, rule); };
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
