#include "cli/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace tovrin::cli {
namespace {

// Connects to the agent's control socket; -1 when no agent answers there.
int dial(const env::Environment& e) {
  std::string path = e.RuntimeDir() + "/control.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int failure(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

}  // namespace

int RunClient(const env::Environment& e, const ClientCommand& /*command*/) {
  int fd = dial(e);
  if (fd < 0) return failure(fmt::format("Tovrin isn't running. Start it with: {}", e.Binary()));
  ::close(fd);
  return failure("This agent does not take commands yet.");
}

int OpenWindow(const env::Environment& e) {
  return failure(fmt::format(
      "Couldn't open the Tovrin window (no window program is installed). The command line "
      "still works: {} status",
      e.Binary()));
}

}  // namespace tovrin::cli
