#include <algorithm>
#include <cctype>
#include <string>

#include "env/env.h"

namespace tovrin::env {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool isLoopback(std::string_view url) {
  constexpr std::string_view prefix = "http://";
  if (url.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = url.substr(prefix.size());
  rest = rest.substr(0, rest.find('#'));
  if (rest.find('?') != std::string_view::npos) return false;

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path.find_first_not_of('/') != std::string_view::npos) return false;
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    host = authority.substr(0, colon);
  }
  if (host.empty()) return false;
  // Host names are case-insensitive; the address is compared as written.
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "localhost" || lower == "127.0.0.1" || endsWith(lower, ".localhost");
}

}  // namespace tovrin::env
