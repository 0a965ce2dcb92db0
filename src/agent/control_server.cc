#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "agent/control.h"
#include "base/bounded_queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/socket_lines.h"
#include "base/task_group.h"
#include "base/unique_fd.h"

namespace tovrin::agent {
namespace {

constexpr size_t kWatchQueue = 16;

bool samePeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

struct ControlServer::State {
  std::string socketPath;
  base::UniqueFd lockFd;
  base::UniqueFd listenFd;
  std::jthread acceptor;
  std::atomic<bool> closed = false;
  // Each connection's thread; stopping one shuts its socket down.
  base::TaskGroup connections;

  void serveConnection(int fd, base::Loop& loop, Model& model, const base::Loop::Func& quit);
  void watch(int fd, base::Loop& loop, Model& model);
};

base::Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const env::Environment& e) {
  const std::string path = SocketPath(e);
  if (auto made = base::MakePrivateDirs(e.RuntimeDir()); !made) return made.error();
  if (auto made = base::MakePrivateDirs(e.ConfigDir()); !made) return made.error();
  auto addr = SocketAddress(e);
  if (!addr) return addr.error();

  const std::string lockPath = e.ConfigDir() + "/app.lock";
  base::UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lockFd) return base::SystemError(fmt::format("open {}", lockPath));
  if (::flock(lockFd.Get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    lockFd.Reset();
    if (err == EWOULDBLOCK) return base::Error(kAlreadyRunning, base::ErrorKind::Held);
    errno = err;
    return base::SystemError(fmt::format("lock {}", lockPath));
  }
  // The lock proves no agent uses a socket left behind by a crash.
  ::unlink(path.c_str());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.Get(), 16) != 0) {
    return base::SystemError(fmt::format("listen {}", path));
  }
  ::chmod(path.c_str(), 0600);

  auto state = std::make_shared<State>();
  state->socketPath = path;
  state->lockFd = std::move(lockFd);
  state->listenFd = std::move(fd);
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

ControlServer::~ControlServer() { Close(); }

void ControlServer::Serve(base::Loop& loop, Model& model, base::Loop::Func quit) {
  State* s = state_.get();
  s->acceptor = std::jthread([s, &loop, &model, quit = std::move(quit)] {
    for (;;) {
      base::UniqueFd fd(::accept4(s->listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was closed
      }
      if (!samePeerUser(fd.Get())) continue;
      if (s->closed) return;
      s->connections.Spawn([s, fd = std::make_shared<base::UniqueFd>(std::move(fd)), &loop, &model,
                            quit](std::stop_token stop) {
        // Close ends a connection by shutting its socket down; the descriptor itself
        // closes only once the thread is done with it.
        std::stop_callback end(stop, [raw = fd->Get()] { ::shutdown(raw, SHUT_RDWR); });
        s->serveConnection(fd->Get(), loop, model, quit);
      });
    }
  });
}

void ControlServer::State::serveConnection(int fd, base::Loop& loop, Model& model,
                                           const base::Loop::Func& quit) {
  base::LineReader reader(fd, kMaxRequestLine);
  while (auto line = reader.Next()) {
    auto request = ParseRequest(*line);
    if (!request) {
      SendResponse(fd, {false, "malformed request", std::nullopt});
      return;
    }
    if (request->command == "watch") {
      watch(fd, loop, model);
      return;
    }
    Response response;
    if (!loop.Call([&] { response = RunCommand(model, *request); })) return;
    if (!SendResponse(fd, response)) return;
    if (request->command == "quit") {
      loop.Post(quit);
      return;
    }
  }
}

void ControlServer::State::watch(int fd, base::Loop& loop, Model& model) {
  auto queue = std::make_shared<base::BoundedQueue<agent::Status>>(kWatchQueue);
  std::function<void()> unsubscribe;
  // A full queue drops the status: a slow watcher must never hold the loop.
  if (!loop.Call([&] {
        unsubscribe = model.Subscribe([queue](const agent::Status& s) { queue->TryPush(s); });
      })) {
    return;
  }
  // The client sends nothing more; its closing (or ours) ends the stream.
  std::jthread closedByPeer([fd, queue] {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    queue->Close();
  });
  while (auto status = queue->Pop()) {
    Response r{true, "", std::move(*status)};
    if (!SendResponse(fd, r)) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  loop.Post(std::move(unsubscribe));
}

void ControlServer::CloseListener() {
  State& s = *state_;
  if (s.closed.exchange(true)) return;
  ::shutdown(s.listenFd.Get(), SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  s.listenFd.Reset();
  ::unlink(s.socketPath.c_str());
  s.lockFd.Reset();  // releases the lock
}

void ControlServer::Close() {
  CloseListener();
  state_->connections.StopAll();
}

}  // namespace tovrin::agent
