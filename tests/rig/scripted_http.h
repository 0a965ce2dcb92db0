// A small HTTP/1.1 server on 127.0.0.1 whose answers a test scripts, for the answers a
// real service gives only when something is wrong (429, 503, malformed or huge bodies).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovrin::rig {

struct HTTPRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HTTPAnswer {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer; hold the connection until the server goes
};

class ScriptedHTTPServer {
 public:
  using Handler = std::function<HTTPAnswer(const HTTPRequest&)>;
  explicit ScriptedHTTPServer(Handler handler);
  ~ScriptedHTTPServer();
  ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
  ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HTTPRequest> Requests() const;

 private:
  void serve(std::stop_token stop);
  void handle(std::stop_token stop, int fd);

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<HTTPRequest> requests_;
  std::jthread thread_;
};

// A server that answers each request with the next of a list, repeating the last.
ScriptedHTTPServer::Handler Answers(std::vector<HTTPAnswer> answers);

}  // namespace tovrin::rig
