#include "agent/control.h"
#include "base/json_read.h"

namespace tovrin::agent {
namespace {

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
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Request> ParseRequest(std::string_view line) {
  auto j = parseObject(line);
  if (!j) return std::nullopt;
  Request r;
  base::ReadKey(*j, "command", r.command);
  base::ReadKey(*j, "name", r.name);
  base::ReadKey(*j, "on", r.on);
  base::ReadKey(*j, "reason", r.reason);
  base::ReadKey(*j, "openBrowser", r.openBrowser);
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

}  // namespace tovrin::agent
