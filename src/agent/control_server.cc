#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include "agent/control.h"
#include "base/bounded_queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/socket_lines.h"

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
  int lockFd = -1;
  int listenFd = -1;
  std::jthread acceptor;

  std::mutex mu;
  bool closed = false;
  struct Connection {
    int fd;
    bool finished = false;  // guarded by mu
    std::jthread thread;
  };
  std::list<Connection> connections;

  void serveConnection(int fd, Loop& loop, Model& model, const Loop::Func& quit);
  void watch(int fd, Loop& loop, Model& model);
};

base::Result<std::unique_ptr<ControlServer>> ControlServer::Listen(const env::Environment& e) {
  const std::string path = SocketPath(e);
  if (auto made = base::MakePrivateDirs(e.RuntimeDir()); !made) return made.error();
  if (auto made = base::MakePrivateDirs(e.ConfigDir()); !made) return made.error();
  auto addr = SocketAddress(e);
  if (!addr) return addr.error();

  const std::string lockPath = e.ConfigDir() + "/app.lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::SystemError(fmt::format("open {}", lockPath));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK) return base::Error(kAlreadyRunning, base::ErrorKind::AlreadyRunning);
    errno = err;
    return base::SystemError(fmt::format("lock {}", lockPath));
  }
  // The lock proves no agent uses a socket left behind by a crash.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, 16) != 0) {
    base::Error err = base::SystemError(fmt::format("listen {}", path));
    if (fd >= 0) ::close(fd);
    ::close(lockFd);
    return err;
  }
  ::chmod(path.c_str(), 0600);

  auto state = std::make_shared<State>();
  state->socketPath = path;
  state->lockFd = lockFd;
  state->listenFd = fd;
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

ControlServer::~ControlServer() { Close(); }

void ControlServer::Serve(Loop& loop, Model& model, Loop::Func quit) {
  State* s = state_.get();
  s->acceptor = std::jthread([s, &loop, &model, quit = std::move(quit)] {
    for (;;) {
      int fd = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was closed
      }
      if (!samePeerUser(fd)) {
        ::close(fd);
        continue;
      }
      std::list<State::Connection> finished;
      {
        std::lock_guard lock(s->mu);
        if (s->closed) {
          ::close(fd);
          return;
        }
        // Finished connections are joined here, so the list stays short.
        for (auto it = s->connections.begin(); it != s->connections.end();) {
          auto next = std::next(it);
          if (it->finished) finished.splice(finished.end(), s->connections, it);
          it = next;
        }
        auto& c = s->connections.emplace_back(State::Connection{fd, false, {}});
        c.thread = std::jthread([s, &c, &loop, &model, quit] {
          s->serveConnection(c.fd, loop, model, quit);
          std::lock_guard lock(s->mu);
          ::close(c.fd);
          c.fd = -1;
          c.finished = true;
        });
      }
      finished.clear();  // joins their threads, outside the lock
    }
  });
}

void ControlServer::State::serveConnection(int fd, Loop& loop, Model& model,
                                           const Loop::Func& quit) {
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

void ControlServer::State::watch(int fd, Loop& loop, Model& model) {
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
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    ::shutdown(s.listenFd, SHUT_RDWR);
  }
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listenFd);
  ::unlink(s.socketPath.c_str());
  ::close(s.lockFd);  // releases the lock
}

void ControlServer::Close() {
  CloseListener();
  State& s = *state_;
  std::list<State::Connection> connections;
  {
    std::lock_guard lock(s.mu);
    for (auto& c : s.connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    connections.splice(connections.end(), s.connections);
  }
  connections.clear();  // joins their threads
}

}  // namespace tovrin::agent
