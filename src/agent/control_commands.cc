// The control commands: each runs on the loop and answers with the status after it.
#include <map>

#include "agent/control.h"
#include "base/log.h"

namespace tovrin::agent {
namespace {

using Command = std::function<base::Status(Model&, const Request&)>;

base::Status done() { return {}; }

bool knownReason(const std::string& reason) {
  for (auto r : api::kReportReasons) {
    if (r == reason) return true;
  }
  return false;
}

// Runs the operation only on a computer that is added to an account.
template <typename F>
base::Status whenEnrolled(Model& m, F operation) {
  if (!m.Enrolled()) return base::Error("This computer isn't added to an account.");
  operation();
  return done();
}

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"status", [](Model&, const Request&) { return done(); }},
      {"pause",
       [](Model& m, const Request&) {
         m.SetPaused(true);
         return done();
       }},
      {"resume",
       [](Model& m, const Request&) {
         m.SetPaused(false);
         return done();
       }},
      {"rename", [](Model& m, const Request& r) { return m.SetName(r.name); }},
      {"keep-reachable",
       [](Model& m, const Request& r) {
         m.SetKeepReachable(r.on);
         return done();
       }},
      {"open-at-login", [](Model& m, const Request& r) { return m.SetOpenAtLogin(r.on); }},
      {"reconnect",
       [](Model& m, const Request&) {
         m.Reconnect();
         return done();
       }},
      {"disconnect",
       [](Model& m, const Request&) {
         m.DisconnectViewer();
         return done();
       }},
      {"dismiss",
       [](Model& m, const Request&) {
         m.DismissMessages();
         return done();
       }},
      {"add",
       [](Model& m, const Request& r) { return m.AddToAccount(r.name, r.openBrowser, r.server); }},
      {"cancel-add",
       [](Model& m, const Request&) {
         m.CancelAddToAccount();
         return done();
       }},
      {"open-approval",
       [](Model& m, const Request&) {
         m.OpenApprovalPage();
         return done();
       }},
      {"allow", [](Model& m, const Request&) { return m.Allow(); }},
      {"deny",
       [](Model& m, const Request&) {
         m.Refuse(false);
         return done();
       }},
      {"deny-report",
       [](Model& m, const Request&) {
         m.Refuse(true);
         return done();
       }},
      {"replace-key",
       [](Model& m, const Request&) { return whenEnrolled(m, [&] { m.ReplaceCredential(); }); }},
      {"remove",
       [](Model& m, const Request&) { return whenEnrolled(m, [&] { m.RemoveFromAccount(); }); }},
      {"report",
       [](Model& m, const Request& r) {
         if (!knownReason(r.reason)) {
           return base::Status(base::Errorf("unknown report reason {}", base::Quoted(r.reason)));
         }
         return whenEnrolled(m, [&] { m.Report(r.reason); });
       }},
      // The connection quits the agent after writing this answer.
      {"quit", [](Model&, const Request&) { return done(); }},
  };
  return table;
}

}  // namespace

Response RunCommand(Model& model, const Request& request) {
  Response r;
  base::Status result =
      base::Error(fmt::format("unknown command {}", base::Quoted(request.command)));
  if (auto it = commands().find(request.command); it != commands().end()) {
    result = it->second(model, request);
  }
  r.ok = result.ok();
  if (!result.ok()) r.error = result.error().Message();
  r.status = model.Status();
  return r;
}

}  // namespace tovrin::agent
