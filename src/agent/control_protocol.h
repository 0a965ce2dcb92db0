// The control socket's wire protocol, the part the agent and its clients share: the
// socket's place, one JSON request per line, one JSON answer per line.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/status.h"
#include "base/error.h"
#include "base/socket_lines.h"
#include "base/unique_fd.h"
#include "env/env.h"

namespace tovrin::agent {

// Every field has an initializer, so a request can name only the fields it uses.
struct Request {
  std::string command = {};
  std::string name = {};
  bool on = false;
  std::string reason = {};
  bool openBrowser = false;
  std::string server = {};  // add: another server to add this computer to
};

struct Response {
  bool ok = false;
  std::string error;
  std::optional<agent::Status> status;
};

// JSON forms; keys other than command/ok are left out when empty or false.
std::string RequestJSON(const Request& r);
std::optional<Request> ParseRequest(std::string_view line);
std::string ResponseJSON(const Response& r);
std::optional<Response> ParseResponse(std::string_view line);

// Framing: each record is its JSON form and a newline. A request line longer than
// this, newline included, ends the connection.
inline constexpr std::size_t kMaxRequestLine = 64 * 1024;
// False when the peer is gone.
bool SendRequest(int fd, const Request& r);
bool SendResponse(int fd, const Response& r);

// Reads answers one line at a time from a connection it does not own.
class ResponseReader {
 public:
  explicit ResponseReader(int fd);
  // The next answer; an error when the connection ends or the line is not an answer.
  base::Result<Response> Next();

 private:
  base::LineReader lines_;
};

// The text of the error, of kind Held, that the agent gets when another
// agent of this environment holds the socket.
inline constexpr const char* kAlreadyRunning = "already running";

// RuntimeDir()/control.sock.
std::string SocketPath(const env::Environment& e);
// The socket's address; an error when its path does not fit.
base::Result<sockaddr_un> SocketAddress(const env::Environment& e);

// Connects to the running agent's socket; none held, with errno set, when none answers.
base::UniqueFd Dial(const env::Environment& e);

}  // namespace tovrin::agent
