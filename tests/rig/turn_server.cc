#include "rig/turn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace tovrin::rig {
namespace {

// A STUN binding request answered: the server is listening.
bool answers() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(3478);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  for (int i = 8; i < 20; ++i) request[i] = static_cast<unsigned char>(i);
  bool ok = false;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[512];
    ok = poll(&p, 1, 200) == 1 && recv(fd, reply, sizeof reply, 0) >= 20 && reply[0] == 0x01 &&
         reply[1] == 0x01;
  }
  close(fd);
  return ok;
}

}  // namespace

TurnServer::TurnServer(std::string secret) : secret_(std::move(secret)) {
  // The secret goes in an owner-only file, not on the command line where every local user
  // reads it. Naming a configuration file also keeps coturn from reading the system's.
  const std::string config = dir_ / "turnserver.conf";
  {
    int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string text = "use-auth-secret\nstatic-auth-secret=" + secret_ + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("cannot write " + config);
    }
    close(fd);
  }
  child_ = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/turnserver", "-c", config, "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
      "--listening-port=3478", "--min-port=49160", "--max-port=49200", "--realm=tovrin.local",
      "--fingerprint", "--allow-loopback-peers", "--no-cli", "--no-multicast-peers", "--no-tls",
      "--no-dtls", "--log-file=stdout", "--simple-log", "--pidfile=" + (dir_ / "turnserver.pid"),
      "--userdb=" + (dir_ / "turndb")});
  if (!Eventually(answers, std::chrono::seconds(10))) {
    throw std::runtime_error("coturn did not answer on 127.0.0.1:3478: " + child_->Out() +
                             child_->Err());
  }
}

TurnServer::~TurnServer() { Stop(); }

void TurnServer::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  child_->Wait(std::chrono::seconds(5));
  child_.reset();
}

std::string TurnServer::IceServerJSON(const std::string& name) const {
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                3600;
  std::string user = std::to_string(expiry) + ":" + name;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &macLen);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, mac, static_cast<int>(macLen));
  std::string password(reinterpret_cast<char*>(b64), n);
  return R"({"urls":["turn:localhost:3478?transport=udp"],"username":")" + user +
         R"(","credential":")" + password + R"("})";
}

std::string TurnServer::Log() const { return child_ ? child_->Out() : ""; }

}  // namespace tovrin::rig
