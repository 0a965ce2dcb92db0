#include "api/signaling.h"

#include "base/json_read.h"
#include "base/log.h"

namespace tovrin::api {
namespace {

constexpr int kNormalClosure = 1000;
constexpr int kGoingAway = 1001;
constexpr int kReplaced = 4001;
constexpr int kRevoked = 4003;

Signaling::Flushed raised() {
  auto s = std::make_shared<base::Signal>();
  s->Raise();
  return s;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

struct Signaling::Socket {
  std::shared_ptr<WebSocket> conn;
  base::BoundedQueue<std::string> out{kQueueSize};
  std::atomic<int> code{kNormalClosure};
  Flushed flushed = std::make_shared<base::Signal>();
  std::shared_ptr<std::stop_source> cancel;
};

Signaling::~Signaling() {
  alive_.reset();
  tasks_.StopAll();
}

void Signaling::Connect(const std::string& deviceID, const std::string& token) {
  Disconnect();
  intentionalClosed_ = false;
  sleeping_ = false;
  credentials_ = Credentials{deviceID, token};
  open();
}

Signaling::Flushed Signaling::Disconnect() {
  intentionalClosed_ = true;
  cancelRetry();
  ++generation_;
  Flushed flushed = drop(kNormalClosure);
  report(false, "");
  return flushed;
}

Signaling::Flushed Signaling::Sleep() {
  if (intentionalClosed_ || !credentials_) return raised();
  sleeping_ = true;
  sleptAt_ = loop_.Now();
  cancelRetry();
  if (socket_) (void)socket_->out.TryPush(R"({"type":"host.sleeping"})");
  ++generation_;
  Flushed flushed = drop(kNormalClosure);
  report(false, "");
  return flushed;
}

void Signaling::Wake() {
  sleeping_ = false;
  if (intentionalClosed_ || !credentials_) return;
  cancelRetry();
  ++generation_;
  drop(kGoingAway);
  open();
}

void Signaling::Heartbeat() {
  if (sleeping_) {
    if (loop_.Now() - sleptAt_ > kSleepWake) Wake();
    return;
  }
  if (!socket_ && !dialing_) return;
  if (loop_.Now() - lastReceived_ > kSilence) {
    lost(generation_, base::Error("heartbeat timed out"), 0, false);
    return;
  }
  Send({{"type", "signaling.ping"}});
}

void Signaling::Send(const nlohmann::ordered_json& message) {
  if (!socket_) return;
  std::string text;
  try {
    text = message.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    base::Logf("signaling: message not sent: {}", e.what());
    return;
  }
  if (!socket_->out.TryPush(std::move(text))) {
    lost(generation_, base::Error("send queue full"), 0, false);
  }
}

void Signaling::SendAccessState() { Send(AccessStateMessage(Paused, ScreenAllowed, InputAllowed)); }

void Signaling::open() {
  TOVRIN_ASSERT_ON_LOOP(loop_);
  reconnectCancel_ = nullptr;
  if (intentionalClosed_ || sleeping_ || socket_ || dialing_ || !credentials_) return;
  auto url = SocketURL(ServerURL, Secure, credentials_->deviceID);
  DialRequest request;
  request.timeout = kDialTimeout;
  request.headers = {
      {"Authorization", "Bearer " + credentials_->token},
      {"X-Tovrin-Lifecycle", "1"},
      {"X-Tovrin-Heartbeat", "1"},
      {"X-Tovrin-Paused", boolText(Paused)},
      {"X-Tovrin-Screen-Permission", boolText(ScreenAllowed)},
      {"X-Tovrin-Input-Permission", boolText(InputAllowed)},
  };
  if (!ActiveSessionID.empty())
    request.headers.emplace_back("X-Tovrin-Active-Session", ActiveSessionID);
  const std::uint64_t g = ++generation_;
  cancelDial_ = std::make_shared<std::stop_source>();
  dialing_ = true;
  lastReceived_ = loop_.Now();
  if (!url) {
    // Reported like any failed dial, from the loop rather than from inside open.
    loop_.Post([this, g, alive = std::weak_ptr(alive_), error = url.error()] {
      if (alive.lock()) dialed(g, DialResult{nullptr, error, 0});
    });
    return;
  }
  request.url = *url;
  DialFunc dial = Dial ? Dial : DialWebSocket;
  tasks_.Spawn([this, g, dial, request, cancel = cancelDial_, alive = std::weak_ptr(alive_),
                loop = &loop_](std::stop_token stop) {
    std::stop_callback onStop(stop, [cancel] { cancel->request_stop(); });
    DialResult result = dial(cancel->get_token(), request);
    auto shared = std::make_shared<DialResult>(std::move(result));
    loop->Post([this, g, alive, shared] {
      if (alive.lock()) dialed(g, std::move(*shared));
    });
  });
}

void Signaling::dialed(std::uint64_t g, DialResult result) {
  if (g != generation_) {
    if (result.socket) result.socket->Abort();
    return;
  }
  std::shared_ptr<std::stop_source> cancel = std::move(cancelDial_);
  dialing_ = false;
  cancelDial_ = nullptr;
  if (!result.socket) {
    if (cancel) cancel->request_stop();
    lost(g, result.error, 0, result.httpStatus == 401);
    return;
  }
  result.socket->SetReadLimit(kMaxMessage);
  auto s = std::make_shared<Socket>();
  s->conn = std::move(result.socket);
  s->cancel = cancel ? cancel : std::make_shared<std::stop_source>();
  socket_ = s;
  startWriter(s);
  lastReceived_ = loop_.Now();
  startReader(g, s);
}

void Signaling::startReader(std::uint64_t g, std::shared_ptr<Socket> s) {
  tasks_.Spawn([this, g, s, alive = std::weak_ptr(alive_), loop = &loop_](std::stop_token stop) {
    std::stop_callback onStop(stop, [s] { s->conn->Abort(); });
    for (;;) {
      WebSocket::Received r = s->conn->Read();
      if (!r.message) {
        loop->Post([this, g, alive, r] {
          if (alive.lock()) lost(g, r.error, r.closeCode, false);
        });
        return;
      }
      std::optional<nlohmann::json> message = DecodeMessage(*r.message);
      loop->Post([this, g, alive, message = std::move(message)] {
        if (!alive.lock() || g != generation_) return;
        if (message) {
          if (intentionalClosed_) return;
          lastReceived_ = loop_.Now();
          if (base::KeyAs<std::string>(*message, "type") == "host-ready") {
            lastProblem_.clear();
            report(true, "");
          }
          if (OnMessage) OnMessage(*message);
        } else {
          lastReceived_ = loop_.Now();
        }
      });
    }
  });
}

void Signaling::startWriter(std::shared_ptr<Socket> s) {
  tasks_.Spawn([s](std::stop_token stop) {
    std::stop_callback onStop(stop, [s] { s->conn->Abort(); });
    for (;;) {
      std::optional<std::string> text = s->out.Pop(stop);
      if (!text) {
        // Closed queue (or the object going away): the close handshake, then done.
        if (!stop.stop_requested()) {
          s->conn->Close(s->code.load());
        } else {
          s->conn->Abort();
        }
        s->cancel->request_stop();
        s->flushed->Raise();
        return;
      }
      if (auto written = s->conn->Write(*text, kWriteTimeout); !written.ok()) {
        s->out.Close();
        while (s->out.TryPop()) {
        }
        s->conn->Abort();
        s->cancel->request_stop();
        s->flushed->Raise();
        return;
      }
    }
  });
}

Signaling::Flushed Signaling::drop(int code) {
  std::shared_ptr<Socket> s = std::move(socket_);
  socket_ = nullptr;
  dialing_ = false;
  if (cancelDial_) cancelDial_->request_stop();
  cancelDial_ = nullptr;
  if (!s) return raised();
  s->code.store(code);
  s->out.Close();
  return s->flushed;
}

void Signaling::lost(std::uint64_t g, const base::Error& error, int code, bool revoked) {
  if (g != generation_) return;
  ++generation_;
  drop(kGoingAway);
  if (revoked || code == kRevoked) {
    credentials_.reset();
    cancelRetry();
    report(false, "");
    if (OnRevoked) OnRevoked();
    return;
  }
  const bool replaced = code == kReplaced;
  // An untrusted server says so in its own words; the retries that follow on the normal
  // schedule show the same problem without filling the log.
  const bool forPeople = error.Kind() == base::ErrorKind::ForPeople;
  std::string text =
      forPeople ? error.Message() : std::string(replaced ? kReplacedText : kLostText);
  if (!forPeople || text != lastProblem_) {
    base::Logf("signaling lost (close code {}, replaced={}): {}", code, replaced, error);
  }
  lastProblem_ = forPeople ? text : std::string();
  report(false, text);
  if (intentionalClosed_ || sleeping_ || replaced || reconnectCancel_) return;
  reconnectCancel_ = loop_.After(kRetry, [this, alive = std::weak_ptr(alive_)] {
    if (alive.lock()) open();
  });
}

void Signaling::cancelRetry() {
  if (reconnectCancel_) {
    Func cancel = std::move(reconnectCancel_);
    reconnectCancel_ = nullptr;
    cancel();
  }
}

void Signaling::report(bool online, const std::string& text) {
  if (OnState) OnState(online, text);
}

}  // namespace tovrin::api
