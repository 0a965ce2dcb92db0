#include "agent/status.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "base/json_read.h"

namespace tovrin::agent {
namespace {

using ojson = nlohmann::ordered_json;

void putIf(ojson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

const nlohmann::json* object(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::string RFC3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset / 60 % 60);
}

ojson StatusJSON(const Status& s) {
  ojson j;
  j["app"] = s.app;
  j["environment"] = s.environment;
  j["version"] = s.version;
  j["appURL"] = s.appURL;
  putIf(j, "server", s.server);
  j["enrolled"] = s.enrolled;
  j["deviceName"] = s.deviceName;
  putIf(j, "accountEmail", s.accountEmail);
  j["online"] = s.online;
  j["paused"] = s.paused;
  j["keepReachable"] = s.keepReachable;
  j["keptAwake"] = s.keptAwake;
  putIf(j, "keepReachableProblem", s.keepReachableProblem);
  j["openAtLogin"] = s.openAtLogin;
  j["working"] = s.working;
  if (s.session) j["session"] = {{"active", s.session->active}, {"summary", s.session->summary}};
  if (s.pendingCode) {
    j["pendingCode"] = {{"userCode", s.pendingCode->userCode},
                        {"displayCode", s.pendingCode->displayCode},
                        {"approvalURL", s.pendingCode->approvalURL},
                        {"expiresAt", s.pendingCode->expiresAt}};
  }
  if (s.pendingComputer) {
    j["pendingComputer"] = {{"accountEmail", s.pendingComputer->accountEmail},
                            {"newAccount", s.pendingComputer->newAccount},
                            {"allowInSeconds", s.pendingComputer->allowInSeconds}};
  }
  putIf(j, "error", s.error);
  putIf(j, "notice", s.notice);
  ojson d;
  putIf(d, "display", s.desktop.display);
  d["session"] = s.desktop.session;
  putIf(d, "server", s.desktop.server);
  d["screen"] = s.desktop.screen;
  d["input"] = s.desktop.input;
  d["resizable"] = s.desktop.resizable;
  putIf(d, "problem", s.desktop.problem);
  j["desktop"] = std::move(d);
  return j;
}

Status ParseStatus(const nlohmann::json& j) {
  Status s;
  s.desktop.session.clear();
  if (!j.is_object()) return s;
  base::ReadKey(j, "app", s.app);
  base::ReadKey(j, "environment", s.environment);
  base::ReadKey(j, "version", s.version);
  base::ReadKey(j, "appURL", s.appURL);
  base::ReadKey(j, "server", s.server);
  base::ReadKey(j, "enrolled", s.enrolled);
  base::ReadKey(j, "deviceName", s.deviceName);
  base::ReadKey(j, "accountEmail", s.accountEmail);
  base::ReadKey(j, "online", s.online);
  base::ReadKey(j, "paused", s.paused);
  base::ReadKey(j, "keepReachable", s.keepReachable);
  base::ReadKey(j, "keptAwake", s.keptAwake);
  base::ReadKey(j, "keepReachableProblem", s.keepReachableProblem);
  base::ReadKey(j, "openAtLogin", s.openAtLogin);
  base::ReadKey(j, "working", s.working);
  if (auto* o = object(j, "session")) {
    s.session.emplace();
    base::ReadKey(*o, "active", s.session->active);
    base::ReadKey(*o, "summary", s.session->summary);
  }
  if (auto* o = object(j, "pendingCode")) {
    s.pendingCode.emplace();
    base::ReadKey(*o, "userCode", s.pendingCode->userCode);
    base::ReadKey(*o, "displayCode", s.pendingCode->displayCode);
    base::ReadKey(*o, "approvalURL", s.pendingCode->approvalURL);
    base::ReadKey(*o, "expiresAt", s.pendingCode->expiresAt);
  }
  if (auto* o = object(j, "pendingComputer")) {
    s.pendingComputer.emplace();
    base::ReadKey(*o, "accountEmail", s.pendingComputer->accountEmail);
    base::ReadKey(*o, "newAccount", s.pendingComputer->newAccount);
    base::ReadKey(*o, "allowInSeconds", s.pendingComputer->allowInSeconds);
  }
  base::ReadKey(j, "error", s.error);
  base::ReadKey(j, "notice", s.notice);
  if (auto* o = object(j, "desktop")) {
    base::ReadKey(*o, "display", s.desktop.display);
    base::ReadKey(*o, "session", s.desktop.session);
    base::ReadKey(*o, "server", s.desktop.server);
    base::ReadKey(*o, "screen", s.desktop.screen);
    base::ReadKey(*o, "input", s.desktop.input);
    base::ReadKey(*o, "resizable", s.desktop.resizable);
    base::ReadKey(*o, "problem", s.desktop.problem);
  }
  return s;
}

}  // namespace tovrin::agent
