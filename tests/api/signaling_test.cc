// The signaling connection against a scripted WebSocket server (plain and TLS), with the
// loop's time under the test's control: the silence limit and the retry delay are
// reached by moving the clock, never by waiting. Where a stalled writer or a late dial
// is needed, the dialer seam hands over a socket the test holds.
#include "api/signaling.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "agent/log_capture.h"
#include "rig/fake_loop.h"
#include "rig/process.h"
#include "rig/scoped_env.h"
#include "rig/scripted_http.h"
#include "rig/scripted_ws.h"
#include "rig/test_ca.h"

namespace tovrin::api {
namespace {

using namespace std::chrono_literals;
using Clock = Signaling::Clock;

// What the service side saw, shared with the server's connection threads.
struct Seen {
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<int> closeCodes;
  std::vector<std::map<std::string, std::string>> headers;
  std::vector<std::string> targets;

  void Add(const std::string& m) {
    std::lock_guard lock(mu);
    messages.push_back(m);
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
  std::vector<int> CloseCodes() {
    std::lock_guard lock(mu);
    return closeCodes;
  }
};

struct StateReport {
  bool online;
  std::string text;
};

// A signaling connection on the test loop that records what it reports.
struct Fixture {
  rig::FakeLoop loop;
  Signaling sig{loop};
  std::vector<StateReport> states;
  std::vector<nlohmann::json> received;
  int revoked = 0;

  explicit Fixture(int port) {
    sig.ServerURL = "http://agent.localhost:" + std::to_string(port);
    sig.OnState = [this](bool online, const std::string& text) {
      states.push_back({online, text});
    };
    sig.OnMessage = [this](const nlohmann::json& m) { received.push_back(m); };
    sig.OnRevoked = [this] { ++revoked; };
  }

  bool Online() const { return !states.empty() && states.back().online; }
  bool Offline() const { return !states.empty() && !states.back().online; }
};

// A service that confirms the host and answers pings, recording everything it gets.
rig::ScriptedWSServer::Handler answering(Seen& seen) {
  return [&seen](rig::WSConn& c) {
    {
      std::lock_guard lock(seen.mu);
      seen.headers.push_back(c.Headers());
      seen.targets.push_back(c.Target());
    }
    c.Write(R"({"type":"host-ready"})");
    while (auto m = c.Read()) {
      seen.Add(*m);
      if (m->find("signaling.ping") != std::string::npos) c.Write(R"({"type":"pong"})");
    }
    std::lock_guard lock(seen.mu);
    seen.closeCodes.push_back(c.PeerCloseCode());
  };
}

TEST(Signaling, ConnectsWithItsHeadersAndReportsOnlineOnHostReady) {
  Seen seen;
  rig::ScriptedWSServer server(answering(seen));
  Fixture f(server.Port());
  f.sig.Paused = true;
  f.sig.InputAllowed = true;
  f.sig.ActiveSessionID = "s-1";
  f.sig.Connect("dev/1", "secret-token");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));
  EXPECT_EQ(f.states.back().text, "");
  ASSERT_EQ(f.received.size(), 1u);
  EXPECT_EQ(f.received[0]["type"], "host-ready");

  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.headers.size(), 1u);
  auto& h = seen.headers[0];
  EXPECT_EQ(seen.targets[0], "/api/devices/dev%2F1/socket?role=host");
  EXPECT_EQ(h["authorization"], "Bearer secret-token");
  EXPECT_EQ(h["x-tovrin-lifecycle"], "1");
  EXPECT_EQ(h["x-tovrin-heartbeat"], "1");
  EXPECT_EQ(h["x-tovrin-paused"], "true");
  EXPECT_EQ(h["x-tovrin-screen-permission"], "false");
  EXPECT_EQ(h["x-tovrin-input-permission"], "true");
  EXPECT_EQ(h["x-tovrin-active-session"], "s-1");
}

TEST(Signaling, SendsPingsAndAccessStateAndClosesNormallyOnDisconnect) {
  Seen seen;
  rig::ScriptedWSServer server(answering(seen));
  Fixture f(server.Port());
  f.sig.ScreenAllowed = true;
  f.sig.Connect("dev", "tok");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));
  f.sig.SendAccessState();
  f.sig.Heartbeat();
  // The ping's answer arrives, and is passed on.
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.received.size() == 2; }));
  EXPECT_EQ(f.received[1]["type"], "pong");

  auto flushed = f.sig.Disconnect();
  EXPECT_TRUE(flushed->WaitFor(10s));
  ASSERT_TRUE(rig::Eventually([&] { return seen.CloseCodes().size() == 1; }));
  EXPECT_EQ(seen.CloseCodes()[0], 1000);
  EXPECT_EQ(seen.Messages(),
            (std::vector<std::string>{
                R"({"type":"access.state","paused":false,"screen":true,"input":false})",
                R"({"type":"signaling.ping"})"}));
  EXPECT_TRUE(f.Offline());
  EXPECT_EQ(f.loop.Timers(), 0u);  // no retry after an intended close
  // Without a connection, messages are dropped rather than kept for later.
  f.sig.Send({{"type", "late"}});
  EXPECT_FALSE(f.sig.Connected());
}

// How the service ends a connection, and what the host makes of it.
TEST(Signaling, CloseCodesFromTheService) {
  struct Case {
    int code;
    std::string text;  // offline text
    bool revoked;
    bool retries;
  };
  const Case cases[] = {
      {4001, std::string(kReplacedText), false, false},
      {4003, "", true, false},
      {1011, std::string(kLostText), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    rig::ScriptedWSServer server([&c](rig::WSConn& conn) {
      conn.Write(R"({"type":"host-ready"})");
      conn.Close(c.code);
      while (conn.Read()) {
      }
    });
    Fixture f(server.Port());
    f.sig.Connect("dev", "tok");
    ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));
    ASSERT_TRUE(f.loop.RunUntil([&] { return f.Offline(); }));
    EXPECT_EQ(f.states.back().text, c.text);
    EXPECT_EQ(f.revoked, c.revoked ? 1 : 0);
    EXPECT_EQ(f.loop.Timers(), c.retries ? 1u : 0u);
    if (c.retries) {
      f.loop.Advance(3s);
      EXPECT_TRUE(f.loop.RunUntil([&] { return server.Accepted() == 2; }));
    } else {
      // Even minutes later, nothing dials.
      for (int i = 0; i < 20; ++i) {
        f.loop.Advance(15s);
        f.sig.Heartbeat();
        f.loop.RunPending();
      }
      EXPECT_EQ(f.loop.Timers(), 0u);
      EXPECT_EQ(server.Accepted(), 1);
    }
    if (c.code == 4001) {
      // Reconnecting is the user's call.
      f.sig.Connect("dev", "tok");
      ASSERT_TRUE(rig::Eventually([&] { return server.Accepted() == 2; }));
    }
  }
}

TEST(Signaling, HandshakeRefusedWith401MeansRevoked) {
  rig::ScriptedWSServer server([](rig::WSConn&) {}, std::nullopt,
                               [](const rig::WSConn&) { return 401; });
  Fixture f(server.Port());
  f.sig.Connect("dev", "tok");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.revoked == 1; }));
  EXPECT_TRUE(f.Offline());
  EXPECT_EQ(f.states.back().text, "");
  EXPECT_EQ(f.loop.Timers(), 0u);
  // The credentials are gone: waking does not dial.
  f.sig.Wake();
  EXPECT_EQ(f.loop.Timers(), 0u);
}

TEST(Signaling, SilenceCountsAsLostAndTheRetryComesAfterThreeSeconds) {
  // A service that confirms the host and then says nothing more.
  std::atomic<int> connections = 0;
  rig::ScriptedWSServer server([&](rig::WSConn& c) {
    ++connections;
    c.Write(R"({"type":"host-ready"})");
    while (c.Read()) {
    }
  });
  Fixture f(server.Port());
  f.sig.Connect("dev", "tok");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));

  f.loop.Advance(15s);
  f.sig.Heartbeat();
  f.loop.Advance(15s);
  f.sig.Heartbeat();
  EXPECT_TRUE(f.Online());  // 30 seconds of silence are still fine
  f.loop.Advance(11s);
  f.sig.Heartbeat();
  ASSERT_TRUE(f.Offline());
  EXPECT_EQ(f.states.back().text, kLostText);
  EXPECT_FALSE(f.sig.Connected());

  // The retry waits three seconds, each time, without growing.
  for (int attempt = 2; attempt <= 3; ++attempt) {
    f.loop.Advance(2900ms);
    EXPECT_EQ(server.Accepted(), attempt - 1);
    f.loop.Advance(100ms);
    ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));
    EXPECT_EQ(server.Accepted(), attempt);
    f.loop.Advance(41s);
    f.sig.Heartbeat();
    ASSERT_TRUE(f.Offline());
  }
}

TEST(Signaling, SleepSendsHostSleepingBeforeTheNormalCloseAndWakeDialsAtOnce) {
  Seen seen;
  rig::ScriptedWSServer server(answering(seen));
  Fixture f(server.Port());
  f.sig.Connect("dev", "tok");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));

  auto flushed = f.sig.Sleep();
  EXPECT_TRUE(f.Offline());
  EXPECT_EQ(f.states.back().text, "");
  ASSERT_TRUE(flushed->WaitFor(10s));
  ASSERT_TRUE(rig::Eventually([&] { return seen.CloseCodes().size() == 1; }));
  EXPECT_EQ(seen.Messages(), std::vector<std::string>{R"({"type":"host.sleeping"})"});
  EXPECT_EQ(seen.CloseCodes()[0], 1000);
  // No retries and no pings while asleep.
  EXPECT_EQ(f.loop.Timers(), 0u);
  f.loop.Advance(15s);
  f.sig.Heartbeat();
  EXPECT_EQ(server.Accepted(), 1);

  f.sig.Wake();
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));
  EXPECT_EQ(server.Accepted(), 2);

  // Without a wake notice, the first heartbeat more than 30 seconds after sleep wakes.
  f.sig.Sleep();
  f.loop.Advance(30s);
  f.sig.Heartbeat();
  EXPECT_FALSE(f.sig.Connected());
  f.loop.Advance(1s);
  f.sig.Heartbeat();
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.Online(); }));
  EXPECT_EQ(server.Accepted(), 3);
}

TEST(Signaling, AMessageOverFourMiBEndsTheConnection) {
  rig::ScriptedWSServer server([](rig::WSConn& c) {
    c.Write(R"({"type":"host-ready","pad":")" + std::string(Signaling::kMaxMessage, 'x') + "\"}");
    while (c.Read()) {
    }
  });
  Fixture f(server.Port());
  f.sig.Connect("dev", "tok");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.states.size() > 1; }));
  EXPECT_TRUE(f.Offline());
  EXPECT_EQ(f.states.back().text, kLostText);
  EXPECT_TRUE(f.received.empty());
}

TEST(DialWebSocket, AHandshakeWithoutAnswerIsAbandonedAtTheTimeOut) {
  rig::ScriptedHTTPServer silent([](const rig::HTTPRequest&) {
    rig::HTTPAnswer a;
    a.hang = true;
    return a;
  });
  DialRequest request;
  request.url = "ws://agent.localhost:" + std::to_string(silent.Port()) + "/api/devices/d/socket";
  request.timeout = 200ms;
  DialResult r = DialWebSocket({}, request);
  EXPECT_FALSE(r.socket);
  EXPECT_EQ(r.error.Message(), "websocket handshake: timed out");

  // A stop ends a dial in progress the same way, as cancelled.
  std::stop_source stop;
  request.timeout = 20s;
  auto dial =
      std::async(std::launch::async, [&] { return DialWebSocket(stop.get_token(), request); });
  ASSERT_TRUE(rig::Eventually([&] { return silent.Requests().size() == 2; }));
  stop.request_stop();
  DialResult cancelled = dial.get();
  EXPECT_FALSE(cancelled.socket);
  EXPECT_EQ(cancelled.error.Message(), "websocket handshake: cancelled");
}

// A socket whose reads and writes the test controls: writes can stall until aborted.
struct HeldSocket : WebSocket {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> incoming;
  bool aborted = false;
  bool stallWrites = false;
  int writesEntered = 0;
  int closedWith = 0;

  Received Read() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return aborted || !incoming.empty(); });
    Received r;
    if (aborted) {
      r.error = base::Error("aborted");
      return r;
    }
    r.message = incoming.front();
    incoming.pop_front();
    return r;
  }
  base::Status Write(const std::string&, std::chrono::milliseconds) override {
    std::unique_lock lock(mu);
    ++writesEntered;
    cv.notify_all();
    cv.wait(lock, [&] { return aborted || !stallWrites; });
    if (aborted) return base::Error("aborted");
    return {};
  }
  void Close(int code) override {
    std::lock_guard lock(mu);
    closedWith = code;
    aborted = true;
    cv.notify_all();
  }
  void Abort() override {
    std::lock_guard lock(mu);
    aborted = true;
    cv.notify_all();
  }
  void SetReadLimit(std::size_t) override {}
  void Deliver(std::string m) {
    std::lock_guard lock(mu);
    incoming.push_back(std::move(m));
    cv.notify_all();
  }
};

// Hands out the held socket, optionally only once the test lets the dial finish.
struct HeldDialer {
  std::shared_ptr<HeldSocket> socket = std::make_shared<HeldSocket>();
  std::mutex mu;
  std::condition_variable cv;
  bool release = true;
  int dials = 0;

  DialFunc Func() {
    return [this](std::stop_token, const DialRequest&) {
      std::unique_lock lock(mu);
      ++dials;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      // A thin owner so the test keeps its handle on the socket.
      struct Ref : WebSocket {
        std::shared_ptr<HeldSocket> s;
        Received Read() override { return s->Read(); }
        base::Status Write(const std::string& t, std::chrono::milliseconds d) override {
          return s->Write(t, d);
        }
        void Close(int c) override { s->Close(c); }
        void Abort() override { s->Abort(); }
        void SetReadLimit(std::size_t n) override { s->SetReadLimit(n); }
      };
      auto ref = std::make_unique<Ref>();
      ref->s = socket;
      return DialResult{std::move(ref), base::Error(""), 0};
    };
  }
};

TEST(Signaling, TheMessageAfterAFullQueueCountsAsLost) {
  HeldDialer dialer;
  Fixture f(1);
  f.sig.Dial = dialer.Func();
  f.sig.Connect("dev", "tok");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.sig.Connected(); }));
  {
    std::lock_guard lock(dialer.socket->mu);
    dialer.socket->stallWrites = true;
  }
  f.sig.Send({{"type", "first"}});
  {
    std::unique_lock lock(dialer.socket->mu);
    ASSERT_TRUE(
        dialer.socket->cv.wait_for(lock, 10s, [&] { return dialer.socket->writesEntered == 1; }));
  }
  const std::size_t reports = f.states.size();
  int lostAt = 0;
  for (int i = 1; i <= 300 && lostAt == 0; ++i) {
    f.sig.Send({{"type", "burst"}, {"n", i}});
    if (f.states.size() > reports) lostAt = i;
  }
  EXPECT_TRUE(f.Offline());
  EXPECT_EQ(lostAt, 257);
  EXPECT_EQ(f.states.back().text, kLostText);
  EXPECT_FALSE(f.sig.Connected());
  EXPECT_EQ(f.loop.Timers(), 1u);
}

TEST(Signaling, NewsOfADroppedConnectionChangesNothing) {
  HeldDialer dialer;
  Fixture f(1);
  f.sig.Dial = dialer.Func();

  // A dial that finishes after the model disconnected: its socket is closed at once.
  dialer.release = false;
  f.sig.Connect("dev", "tok");
  {
    std::unique_lock lock(dialer.mu);
    ASSERT_TRUE(dialer.cv.wait_for(lock, 10s, [&] { return dialer.dials == 1; }));
  }
  f.sig.Disconnect();
  const std::size_t reports = f.states.size();
  {
    std::lock_guard lock(dialer.mu);
    dialer.release = true;
  }
  dialer.cv.notify_all();
  ASSERT_TRUE(f.loop.WaitPosted());
  ASSERT_TRUE(f.loop.RunUntil([&] {
    std::lock_guard lock(dialer.socket->mu);
    return dialer.socket->aborted;
  }));
  EXPECT_FALSE(f.sig.Connected());
  EXPECT_EQ(f.states.size(), reports);
  EXPECT_EQ(f.loop.Timers(), 0u);

  // A message read just before the connection was dropped is not acted on.
  dialer.socket = std::make_shared<HeldSocket>();
  f.sig.Connect("dev", "tok");
  ASSERT_TRUE(f.loop.RunUntil([&] { return f.sig.Connected(); }));
  dialer.socket->Deliver(R"({"type":"host-ready"})");
  ASSERT_TRUE(f.loop.WaitPosted());
  f.sig.Disconnect();
  const std::size_t after = f.states.size();
  f.loop.RunPending();
  EXPECT_EQ(f.states.size(), after);
  EXPECT_TRUE(f.received.empty());
}

// TLS with a certificate from the test's own authority, trusted through SSL_CERT_FILE as
// OpenSSL's tools do; the host name must match. A server that fails says so, by name.
TEST(SignalingTLS, ChecksTheCertificateAndTheHostNameAndNamesTheServerThatFails) {
  rig::TestCA ca;
  ASSERT_EQ(ca.Problem(), "");
  const std::string prefix = "The server agent.localhost could not be trusted: ";
  struct Case {
    std::string what;
    rig::TLSFiles files;
    bool trustCA;
    std::string problem;  // empty: it connects
    std::string host = "agent.localhost";
  };
  const Case cases[] = {
      {"trusted", ca.Issue("agent.localhost"), true, ""},
      {"another name", ca.Issue("other.localhost"), true,
       prefix + "its certificate is for another name."},
      {"an authority the system does not trust", ca.Issue("agent.localhost"), false,
       prefix + "unable to get local issuer certificate."},
      {"self-signed", ca.SelfSigned("agent.localhost"), true, prefix + "self-signed certificate."},
      // A server named by its address is checked against the certificate's addresses.
      {"an address", ca.Issue("127.0.0.1"), true, "", "127.0.0.1"},
      {"another address", ca.Issue("127.0.0.2"), true,
       "The server 127.0.0.1 could not be trusted: its certificate is for another name.",
       "127.0.0.1"},
  };
  ASSERT_EQ(ca.Problem(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig::ScopedEnv env;
    if (c.trustCA) env.Set("SSL_CERT_FILE", ca.CAFile());
    agent::LogCapture log;
    Seen seen;
    rig::ScriptedWSServer server(answering(seen), c.files);
    Fixture f(server.Port());
    f.sig.ServerURL = "https://" + c.host + ":" + std::to_string(server.Port());
    f.sig.Secure = true;
    f.sig.Connect("dev", "tok");
    ASSERT_TRUE(f.loop.RunUntil([&] { return !f.states.empty() && f.states.size() > 1; }));
    EXPECT_EQ(f.Online(), c.problem.empty());
    if (!c.problem.empty()) {
      EXPECT_EQ(f.states.back().text, c.problem);
      // The retry keeps the normal schedule and shows the same problem.
      f.loop.Advance(Signaling::kRetry);
      ASSERT_TRUE(f.loop.RunUntil([&] { return f.states.size() > 2; }));
      EXPECT_EQ(f.states.back().text, c.problem);
      EXPECT_EQ(server.Accepted(), 0);
      // Logged once, not at every retry.
      const std::string logged = log.Text();
      const std::size_t first = logged.find("signaling lost");
      ASSERT_NE(first, std::string::npos) << logged;
      EXPECT_EQ(logged.find("signaling lost", first + 1), std::string::npos) << logged;
    }
    f.sig.Disconnect();
  }
}

TEST(SignalingMessages, BuildsAndDecodes) {
  EXPECT_EQ(ReachabilityMessage(false, false, false).dump(),
            R"({"type":"host.reachability","mode":"off","active":false,"lidClosed":false})");
  EXPECT_EQ(ReachabilityMessage(false, false, true).dump(),
            R"({"type":"host.reachability","mode":"off","active":false,"lidClosed":false})");
  EXPECT_EQ(
      ReachabilityMessage(true, true, true).dump(),
      R"({"type":"host.reachability","mode":"always","active":true,"lidClosed":false,"reason":"paused"})");
  EXPECT_TRUE(DecodeMessage(R"({"type":"x"})"));
  for (std::string_view text : {"[1]", "\"s\"", "{", "", "null", "{\"a\":1}x"}) {
    EXPECT_FALSE(DecodeMessage(text)) << text;
  }
  auto url = SocketURL("https://example.org:8443/base?x=1", true, "a b");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "wss://example.org:8443/api/devices/a%20b/socket?role=host");
  EXPECT_FALSE(SocketURL("no-scheme", false, "d"));
}

}  // namespace
}  // namespace tovrin::api
