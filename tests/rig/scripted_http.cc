#include "rig/scripted_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace tovrin::rig {
namespace {

// Waits until fd is readable; false when the server is stopping.
bool readable(std::stop_token stop, int fd) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away, e.g. after reading enough
    off += static_cast<size_t>(n);
  }
}

}  // namespace

ScriptedHTTPServer::ScriptedHTTPServer(Handler handler) : handler_(std::move(handler)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
  thread_.request_stop();
  thread_.join();
  ::close(listen_);
}

std::vector<HTTPRequest> ScriptedHTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedHTTPServer::serve(std::stop_token stop) {
  while (readable(stop, listen_)) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(stop, fd);
    ::close(fd);
  }
}

// One request per connection, answered with Connection: close.
void ScriptedHTTPServer::handle(std::stop_token stop, int fd) {
  std::string data;
  size_t headerEnd = std::string::npos;
  char buf[8192];
  while (headerEnd == std::string::npos) {
    if (!readable(stop, fd)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    headerEnd = data.find("\r\n\r\n");
  }
  HTTPRequest req;
  std::string head = data.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd;
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::stoul(it->second);
  }
  req.body = data.substr(headerEnd + 4);
  while (req.body.size() < length) {
    if (!readable(stop, fd)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  HTTPAnswer answer = handler_(req);
  if (answer.hang) {
    // Until the client gives up (its time-out or cancellation) or the server goes.
    while (readable(stop, fd)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n" +
                    "Content-Type: application/json\r\nConnection: close\r\n" +
                    "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
  sendAll(fd, out + answer.body);
}

ScriptedHTTPServer::Handler Answers(std::vector<HTTPAnswer> answers) {
  auto list = std::make_shared<std::vector<HTTPAnswer>>(std::move(answers));
  auto next = std::make_shared<size_t>(0);
  return [list, next](const HTTPRequest&) {
    size_t i = std::min(*next, list->size() - 1);
    ++*next;
    return (*list)[i];
  };
}

}  // namespace tovrin::rig
