// The server a user or the system chooses instead of the build's: checked strictly, since
// everything the agent sends, its key included, goes there.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "env/env.h"

namespace tovrin::env {
namespace {

constexpr std::string_view kOnlyHost =
    "Give the server as https:// and its host name, with a port if it needs one, such as "
    "https://tovrin.example.org.";
constexpr std::string_view kHTTPOnlyHere =
    "Only a server on this computer can be reached over plain http://. Use https://.";

base::Error bad(std::string_view text) { return base::Error(std::string(text)); }

bool validName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

base::Result<std::string> ServerOrigin(std::string_view url) {
  std::string lower = base::ToLower(url);
  bool secure = lower.starts_with("https://");
  if (!secure && !lower.starts_with("http://")) return bad(kOnlyHost);
  std::string_view rest = std::string_view(lower).substr(secure ? 8 : 7);
  std::size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  // Only a bare root: a path, a query, a fragment or user information is refused, never
  // dropped, so the address used is always the one the user wrote.
  if (path != "" && path != "/") return bad(kOnlyHost);
  if (authority.find_first_of("@?#") != std::string_view::npos) return bad(kOnlyHost);

  std::string host;
  std::string_view port;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad(kOnlyHost);
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(kOnlyHost);
      hasPort = true;
      port = after.substr(1);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return bad(kOnlyHost);
  } else {
    std::size_t colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    hasPort = colon != std::string_view::npos;
    if (hasPort) port = authority.substr(colon + 1);
    if (!validName(host)) return bad(kOnlyHost);
  }
  if (hasPort) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return bad(kOnlyHost);
    }
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad(kOnlyHost);
  }
  if (!secure && !loopbackHost(host)) return bad(kHTTPOnlyHere);

  std::string origin = secure ? "https://" : "http://";
  if (host.find(':') != std::string::npos) {
    origin.push_back('[');
    origin.append(host);
    origin.push_back(']');
  } else {
    origin.append(host);
  }
  const bool defaultPort = (secure && port == "443") || (!secure && port == "80");
  if (!port.empty() && !defaultPort) {
    origin.push_back(':');
    origin.append(port);
  }
  return origin;
}

std::string OriginHost(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  std::string_view authority =
      scheme == std::string_view::npos ? origin : origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.starts_with("[")) return std::string(authority.substr(1, authority.find(']') - 1));
  return std::string(authority.substr(0, authority.find(':')));
}

base::Result<std::optional<std::string>> ReadServerFile(const std::string& path) {
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) return std::optional<std::string>();
  auto text = base::ReadFile(path);
  if (!text) return base::Error::Wrap("read", text.error());
  std::optional<std::string> url;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (url) return base::Error("more than one URL");
    auto origin = ServerOrigin(line);
    if (!origin) return base::Errorf("not a server URL: {}", base::Quoted(line));
    url = *origin;
  }
  if (!url) return base::Error("no URL");
  return url;
}

}  // namespace tovrin::env
