#include "agent/control_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_read.h"

namespace tovrin::agent {
namespace {

// Answers carry one status; far below this.
constexpr std::size_t kMaxResponseLine = 16 * 1024 * 1024;

std::optional<nlohmann::json> parseObject(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::string RequestJSON(const Request& r) {
  nlohmann::ordered_json j;
  j["command"] = r.command;
  if (!r.name.empty()) j["name"] = r.name;
  if (r.on) j["on"] = true;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (r.openBrowser) j["openBrowser"] = true;
  if (!r.server.empty()) j["server"] = r.server;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Request> ParseRequest(std::string_view line) {
  auto j = parseObject(line);
  if (!j) return std::nullopt;
  // A key of the wrong type makes the whole request malformed: {"command":5} is not a
  // command this agent does not know.
  Request r;
  if (!base::ReadTypedKey(*j, "command", r.command) || !base::ReadTypedKey(*j, "name", r.name) ||
      !base::ReadTypedKey(*j, "on", r.on) || !base::ReadTypedKey(*j, "reason", r.reason) ||
      !base::ReadTypedKey(*j, "openBrowser", r.openBrowser) ||
      !base::ReadTypedKey(*j, "server", r.server)) {
    return std::nullopt;
  }
  return r;
}

std::string ResponseJSON(const Response& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.status) j["status"] = StatusJSON(*r.status);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Response> ParseResponse(std::string_view line) {
  auto j = parseObject(line);
  if (!j) return std::nullopt;
  Response r;
  base::ReadKey(*j, "ok", r.ok);
  base::ReadKey(*j, "error", r.error);
  if (auto it = j->find("status"); it != j->end() && it->is_object()) r.status = ParseStatus(*it);
  return r;
}

bool SendRequest(int fd, const Request& r) { return base::SendAll(fd, RequestJSON(r) + "\n"); }

bool SendResponse(int fd, const Response& r) { return base::SendAll(fd, ResponseJSON(r) + "\n"); }

ResponseReader::ResponseReader(int fd) : lines_(fd, kMaxResponseLine) {}

base::Result<Response> ResponseReader::Next() {
  errno = 0;
  auto line = lines_.Next();
  if (!line) return base::Error(errno != 0 ? std::strerror(errno) : "EOF");
  auto r = ParseResponse(*line);
  if (!r) return base::Error("malformed answer");
  return *r;
}

std::string SocketPath(const env::Environment& e) { return e.RuntimeDir() + "/control.sock"; }

base::Result<sockaddr_un> SocketAddress(const env::Environment& e) {
  const std::string path = SocketPath(e);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    return base::Error(fmt::format("socket path too long: {}", path));
  }
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  return addr;
}

base::UniqueFd Dial(const env::Environment& e) {
  auto addr = SocketAddress(e);
  if (!addr) {
    errno = ENAMETOOLONG;
    return {};
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    fd.Reset();
    errno = err;
    return {};
  }
  return fd;
}

}  // namespace tovrin::agent
