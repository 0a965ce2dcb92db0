// A WebSocket server on 127.0.0.1 whose side of each connection a test scripts: the
// handler runs on a thread of its own per connection. Optionally over TLS with a
// certificate the test made.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tovrin::rig {

class WSConn {
 public:
  virtual ~WSConn() = default;
  virtual const std::map<std::string, std::string>& Headers() const = 0;  // lower-case names
  virtual const std::string& Target() const = 0;
  // The next message; nothing when the connection ended (PeerCloseCode then tells how).
  virtual std::optional<std::string> Read() = 0;
  virtual bool Write(const std::string& text) = 0;
  virtual void Close(int code) = 0;
  // The close code the peer sent, or -1.
  virtual int PeerCloseCode() const = 0;
};

struct TLSFiles {
  std::string cert;  // PEM chain
  std::string key;   // PEM
};

class ScriptedWSServer {
 public:
  // Answers the handshake with this HTTP status instead of accepting when not 101.
  using Gate = std::function<int(const WSConn&)>;
  using Handler = std::function<void(WSConn&)>;
  ScriptedWSServer(Handler handler, std::optional<TLSFiles> tls = std::nullopt, Gate gate = {});
  ~ScriptedWSServer();
  ScriptedWSServer(const ScriptedWSServer&) = delete;
  ScriptedWSServer& operator=(const ScriptedWSServer&) = delete;

  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
};

}  // namespace tovrin::rig
