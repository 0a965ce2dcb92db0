// Test rig: private X servers (Xvfb, Xvnc) on a free display number, stopped by their
// own process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/process.h"

namespace tovrin::rig {

struct XServerOptions {
  enum Kind { Xvfb, Xvnc } kind = Xvfb;
  int width = 1280;
  int height = 720;
  int depth = 24;
  std::string authFile;  // passed as -auth when set
  std::string display;   // such as ":7"; a free one when empty
  std::vector<std::string> extra;

  XServerOptions& Vnc() {
    kind = Xvnc;
    return *this;
  }
  XServerOptions& Size(int w, int h) {
    width = w;
    height = h;
    return *this;
  }
  XServerOptions& Depth(int d) {
    depth = d;
    return *this;
  }
  XServerOptions& Auth(std::string file) {
    authFile = std::move(file);
    return *this;
  }
  // Takes this display, as a server started again after a crash would.
  XServerOptions& On(std::string d) {
    display = std::move(d);
    return *this;
  }
  // Starts the server without one of its extensions.
  XServerOptions& Without(const std::string& ext) {
    extra.insert(extra.end(), {"-extension", ext});
    return *this;
  }
};

class XServer {
 public:
  // Starts the server and waits until it accepts connections; throws when it cannot.
  explicit XServer(const XServerOptions& options = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }  // such as ":3"
  pid_t pid() const { return pid_; }
  // Ends the server now (SIGKILL), as a crash would.
  void Kill();
  // "DISPLAY=<display>", for programs the test runs against this server.
  std::string DisplayEnv() const { return "DISPLAY=" + display_; }
  // The server's own error output.
  std::string Log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool running_ = false;
  std::string display_;
};

}  // namespace tovrin::rig
