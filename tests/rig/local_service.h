// The local reference service (service/dist/main.js) as a real process on a free port,
// with its database in a private folder, and a browser's side of its web app.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rig/process.h"

namespace tovrin::rig {

class LocalService {
 public:
  // Extra flags, e.g. {"--poll-interval", "0"}. Throws when it does not come up.
  explicit LocalService(std::vector<std::string> flags = {});
  ~LocalService();

  int Port() const { return port_; }
  // Stops the service (as SIGTERM does) and starts it again on the same port and database.
  void Restart();
  void Stop();
  // Ends the service at once (SIGKILL), as a crash would; Restart starts it again.
  void Kill();
  // The agent API's base URL and the web app's, as the local deployment names them.
  std::string ServerURL() const { return "http://agent.localhost:" + std::to_string(port_); }
  std::string AppURL() const { return "http://localhost:" + std::to_string(port_); }
  std::string Log() const { return child_->Err(); }

  // Signs in with the e-mail address and presses "approve" or "decline" on the approval
  // page, as a browser does: form posts carrying the session cookie. The HTTP status of
  // the decision.
  long Decide(const std::string& userCode, const std::string& email, const std::string& action);

 private:
  void start(int port);

  TempDir dir_;
  std::vector<std::string> flags_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace tovrin::rig
