// The client against a scripted server, for the answers the local service does not give
// on purpose, with a fake clock whose sleeps return at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/api.h"
#include "base/text.h"
#include "rig/process.h"
#include "rig/scoped_env.h"
#include "rig/scripted_http.h"
#include "rig/scripted_ws.h"
#include "rig/test_ca.h"

namespace tovrin::api {
namespace {

using namespace std::chrono_literals;
using rig::Answers;
using rig::HTTPAnswer;
using rig::ScriptedHTTPServer;
using ms = std::chrono::milliseconds;

const std::string kPending = R"({"error":"authorization_pending"})";
const std::string kSlowDown = R"({"error":"slow_down"})";
const std::string kApproved =
    R"({"deviceID":"dev1","deviceToken":"tok-secret","accountEmail":"a@example.org","newAccount":true})";

// The kind each enrollment text comes with: the model acts on the two precise ones.
base::ErrorKind kindOf(std::string_view text) {
  if (text == kKeyNoLongerWorks) return base::ErrorKind::Unauthorized;
  if (text == kTooManyAttempts) return base::ErrorKind::RateLimited;
  return base::ErrorKind::ForPeople;
}

// A client whose clock only moves when it sleeps; the sleeps are recorded.
struct FakeTime {
  Client::Clock::time_point t = Client::Clock::time_point(1000h);
  std::vector<ms> sleeps;

  Client ClientFor(std::string url) {
    Client c;
    c.BaseURL = std::move(url);
    c.Sleep = [this](std::stop_token stop, ms d) {
      if (stop.stop_requested()) return false;
      sleeps.push_back(d);
      t += d;
      return true;
    };
    c.Now = [this] { return t; };
    return c;
  }
};

std::string oversized() { return R"({"device_code":")" + std::string(2 << 20, 'x') + R"("})"; }

TEST(Poll, ExpiresInZeroFailsAfterOneIntervalWithoutPolling) {
  ScriptedHTTPServer server(Answers({{200, kApproved}}));
  FakeTime time;
  auto result = time.ClientFor(server.URL()).Poll({}, {"dc", "UC", 0, 0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), kCodeExpired);
  EXPECT_EQ(time.sleeps, std::vector<ms>{1s});
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Poll, IntervalGrowsByFiveSecondsOnSlowDownAndTooManyRequests) {
  struct Case {
    const char* name;
    std::int64_t interval;
    std::vector<HTTPAnswer> answers;
    std::vector<ms> sleeps;
  };
  const std::vector<Case> cases = {
      {"no interval", 0, {{400, kPending}, {200, kApproved}}, {1s, 1s}},
      {"negative interval", -4, {{200, kApproved}}, {1s}},
      {"one slow_down", 0, {{400, kSlowDown}, {400, kPending}, {200, kApproved}}, {1s, 6s, 6s}},
      {"two slow_down", 0, {{400, kSlowDown}, {400, kSlowDown}, {200, kApproved}}, {1s, 6s, 11s}},
      {"429", 2, {{429, "<html>busy</html>"}, {200, kApproved}}, {2s, 7s}},
      {"503 keeps polling", 0, {{503, ""}, {500, "{"}, {200, kApproved}}, {1s, 1s, 1s}},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(Answers(c.answers));
    FakeTime time;
    auto result = time.ClientFor(server.URL()).Poll({}, {"dc", "UC", 600, c.interval});
    ASSERT_TRUE(result) << c.name << ": " << result.error().Message();
    EXPECT_EQ(result->DeviceToken, "tok-secret") << c.name;
    EXPECT_EQ(time.sleeps, c.sleeps) << c.name;
  }
}

TEST(Poll, AnswersThatEndPolling) {
  struct Case {
    const char* name;
    HTTPAnswer answer;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"200 without token",
       {200, R"({"deviceID":"dev1","accountEmail":"a@example.org"})"},
       kCouldntAdd},
      {"200 without id", {200, R"({"deviceToken":"t"})"}, kCouldntAdd},
      {"200 malformed", {200, "{\"deviceID\":"}, kCouldntAdd},
      {"200 oversized", {200, oversized()}, kCouldntAdd},
      {"404", {404, kPending}, kCouldntAdd},
      {"400 unknown error", {400, R"({"error":"unsupported_grant_type"})"}, kCouldntAdd},
      {"400 error of wrong type", {400, R"({"error":["slow_down"]})"}, kCouldntAdd},
      {"expired_token", {400, R"({"error":"expired_token"})"}, kCodeExpired},
      {"access_denied", {400, R"({"error":"access_denied"})"}, kDeclined},
      {"invalid_grant", {400, R"({"error":"invalid_grant"})"}, kCodeInvalid},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(Answers({c.answer, {200, kApproved}}));
    FakeTime time;
    auto result = time.ClientFor(server.URL()).Poll({}, {"dc", "UC", 600, 1});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), c.text) << c.name;
    EXPECT_TRUE(IsEnrollmentError(result.error())) << c.name;
    EXPECT_EQ(result.error().Kind(), kindOf(c.text)) << c.name;
    EXPECT_EQ(server.Requests().size(), 1u) << c.name;
  }
}

TEST(Poll, SendsTheDeviceCodeAndNeverPollsAfterItsOwnDeadline) {
  ScriptedHTTPServer server(Answers({{400, kPending}}));
  FakeTime time;
  auto result = time.ClientFor(server.URL()).Poll({}, {"the-code", "UC", 3, 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), kCodeExpired);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);  // at 1 s and 2 s; at 3 s the code has expired
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/enrollment/token");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"device_code", "the-code"}}));
}

TEST(Poll, TransportFailuresKeepPollingUntilTheDeadline) {
  int port;
  {
    ScriptedHTTPServer gone(Answers({{200, ""}}));
    port = gone.Port();
  }
  FakeTime time;
  auto result =
      time.ClientFor("http://127.0.0.1:" + std::to_string(port)).Poll({}, {"dc", "UC", 4, 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), kCodeExpired);
  EXPECT_EQ(time.sleeps.size(), 4u);
}

TEST(Poll, CancellingTheWaitReturnsTheCancellation) {
  // Also when the code expired during the wait: the cancellation comes first.
  for (std::int64_t expiresIn : {600, 0}) {
    ScriptedHTTPServer server(Answers({{400, kPending}}));
    Client client;  // the real wait
    client.BaseURL = server.URL();
    std::stop_source stop;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto result = client.Poll(stop.get_token(), {"dc", "UC", expiresIn, 3600});
    ASSERT_FALSE(result);
    EXPECT_TRUE(IsCancelled(result.error())) << expiresIn << ": " << result.error().Message();
    EXPECT_FALSE(IsEnrollmentError(result.error()));
    // Still a cancellation when a caller wraps it.
    EXPECT_TRUE(IsCancelled(base::Error::Wrap("add", result.error())));
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(Send, CancellationAbortsARequestInFlight) {
  ScriptedHTTPServer server(Answers({{.status = 200, .body = "", .hang = true}}));
  FakeTime time;
  Client client = time.ClientFor(server.URL());
  std::stop_source stop;
  std::jthread canceller([&] {
    rig::Eventually([&] { return !server.Requests().empty(); });
    stop.request_stop();
  });
  auto result = client.Poll(stop.get_token(), {"dc", "UC", 600, 1});
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsCancelled(result.error()));
}

TEST(Send, TimeOutIsATransportFailure) {
  ScriptedHTTPServer server(Answers({{.status = 200, .body = "", .hang = true}}));
  Client client;
  client.BaseURL = server.URL();
  client.HTTP.Timeout = 200ms;
  auto reply = client.Send({}, "POST", "api/enrollment", StringMap{{"name", "x"}});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(IsCancelled(reply.error()));
  auto start = client.Start({}, "Desk");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), kCouldntAdd);
}

TEST(Send, ReadsAtMostOneMebibyte) {
  ScriptedHTTPServer server(Answers({{200, oversized()}}));
  Client client;
  client.BaseURL = server.URL();
  auto reply = client.Send({}, "GET", "big", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body.size(), kMaxBody);
}

TEST(Send, LocalhostNamesReachLoopbackWithoutDNS) {
  ScriptedHTTPServer server(Answers({{204, ""}}));
  Client client;
  client.BaseURL = "http://agent.localhost:" + std::to_string(server.Port());
  auto reply = client.Send({}, "DELETE", "api/enrollment", StringMap{{"device_code", "dc"}});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Status, 204);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].headers["host"], "agent.localhost:" + std::to_string(server.Port()));
  EXPECT_EQ(requests[0].body, R"({"device_code":"dc"})");
}

// HTTPS verified against the system's store, or a private authority named by SSL_CERT_FILE
// or SSL_CERT_DIR as OpenSSL's tools take them (libcurl alone reads neither). A server
// that fails is named with the reason, and the add says so instead of its general text.
TEST(Send, VerifiesTheServerAndNamesOneThatFails) {
  rig::TestCA ca;
  const std::string prefix = "The server agent.localhost could not be trusted: ";
  struct Case {
    std::string what;
    rig::TLSFiles files;
    std::string trust;    // "file", "dir" or "" for the system's store alone
    std::string problem;  // empty: the server answers
  };
  const Case cases[] = {
      {"trusted by file", ca.Issue("agent.localhost"), "file", ""},
      {"trusted by folder", ca.Issue("agent.localhost"), "dir", ""},
      {"another name", ca.Issue("other.localhost"), "file",
       prefix + "its certificate is for another name."},
      {"an authority the system does not trust", ca.Issue("agent.localhost"), "",
       prefix + "unable to get local issuer certificate."},
      {"self-signed", ca.SelfSigned("agent.localhost"), "file",
       prefix + "self-signed certificate."},
  };
  ASSERT_EQ(ca.Problem(), "");
  // A folder as c_rehash makes it: the authority under its subject hash.
  rig::TempDir certs;
  auto hash = rig::RunProcess({"openssl", "x509", "-hash", "-noout", "-in", ca.CAFile()});
  ASSERT_EQ(hash.status, 0) << hash.err;
  rig::WriteText(certs / (std::string(base::TrimSpace(hash.out)) + ".0"),
                 rig::ReadText(ca.CAFile()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig::ScopedEnv env;
    env.Unset("SSL_CERT_FILE");
    env.Unset("SSL_CERT_DIR");
    if (c.trust == "file") env.Set("SSL_CERT_FILE", ca.CAFile());
    if (c.trust == "dir") env.Set("SSL_CERT_DIR", certs.path());
    // Any plain request gets an answer of its own instead of a WebSocket.
    rig::ScriptedWSServer server([](rig::WSConn&) {}, c.files,
                                 [](const rig::WSConn&) { return 404; });
    Client client;
    client.BaseURL = "https://agent.localhost:" + std::to_string(server.Port());
    auto reply = client.Send({}, "GET", "api/anything", std::nullopt);
    if (c.problem.empty()) {
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->Status, 404);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message(), c.problem);
    auto code = client.Start({}, "Desk");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().Message(), c.problem);
    EXPECT_TRUE(IsEnrollmentError(code.error()));
    // Polling does not ask an untrusted server again and again.
    FakeTime time;
    Client polling = time.ClientFor(client.BaseURL);
    auto polled = polling.Poll({}, EnrollmentCode{"dc", "ABCDEFGH", 600, 5});
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().Message(), c.problem);
    EXPECT_EQ(time.sleeps.size(), 1u);
  }
}

TEST(Start, SendsTheNameAndPlatformAndChecksTheAnswer) {
  struct Case {
    const char* name;
    HTTPAnswer answer;
    std::string_view error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"ok",
       {200, R"({"device_code":"dc","user_code":"ABCDEFGH","expires_in":600,"interval":5})"},
       ""},
      {"429", {429, R"({"device_code":"dc","user_code":"U"})"}, kTooManyAttempts},
      {"no user code", {200, R"({"device_code":"dc","user_code":""})"}, kCouldntAdd},
      {"no device code", {200, R"({"user_code":"U"})"}, kCouldntAdd},
      {"500", {500, ""}, kCouldntAdd},
      {"malformed", {200, "<html>"}, kCouldntAdd},
      {"oversized", {200, oversized()}, kCouldntAdd},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(Answers({c.answer}));
    Client client;
    client.BaseURL = server.URL();
    client.Platform = {{"platform", "linux"}};
    auto code = client.Start({}, "Desk \"1\"");
    if (c.error.empty()) {
      ASSERT_TRUE(code) << c.name << ": " << code.error().Message();
      EXPECT_EQ(code->DeviceCode, "dc");
      EXPECT_EQ(code->DisplayCode(), "ABCD-EFGH");
      EXPECT_EQ(code->ExpiresIn, 600);
      EXPECT_EQ(code->Interval, 5);
    } else {
      ASSERT_FALSE(code) << c.name;
      EXPECT_EQ(code.error().Message(), c.error) << c.name;
      EXPECT_EQ(code.error().Kind(), kindOf(c.error)) << c.name;
    }
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/enrollment");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              (nlohmann::json{{"name", "Desk \"1\""}, {"platform", "linux"}}));
  }
}

// The device requests: their paths, token and the error texts of each answer.
TEST(DeviceRequests, MapAnswersToTextsAndKeepTheIdentifierOneSegment) {
  enum Op { kReplace, kRemove, kReport };
  struct Case {
    Op op;
    HTTPAnswer answer;
    std::string_view error;  // empty: success
  };
  const std::vector<Case> cases = {
      {kReplace, {200, R"({"deviceToken":"fresh"})"}, ""},
      {kReplace, {200, R"({"deviceToken":""})"}, kCouldntAdd},
      {kReplace, {200, oversized()}, kCouldntAdd},
      {kReplace, {401, ""}, kKeyNoLongerWorks},
      {kReplace, {429, ""}, kCouldntAdd},
      {kRemove, {204, ""}, ""},
      {kRemove, {200, ""}, kCouldntAdd},
      {kRemove, {401, ""}, kKeyNoLongerWorks},
      {kRemove, {429, ""}, kCouldntAdd},
      {kReport, {204, ""}, ""},
      {kReport, {401, ""}, kKeyNoLongerWorks},
      {kReport, {429, ""}, kTooManyAttempts},
      {kReport, {404, ""}, kCouldntAdd},
  };
  const std::string token = "sekrit-token";
  const std::string targets[] = {"/api/devices/a%2Fb%20c/credential", "/api/devices/a%2Fb%20c",
                                 "/api/devices/a%2Fb%20c/report"};
  const std::string methods[] = {"POST", "DELETE", "POST"};
  for (const auto& c : cases) {
    ScriptedHTTPServer server(Answers({c.answer}));
    Client client;
    client.BaseURL = server.URL();
    base::Status status;
    switch (c.op) {
      case kReplace: {
        auto fresh = client.ReplaceCredential({}, "a/b c", token);
        if (fresh) {
          EXPECT_EQ(*fresh, "fresh");
        }
        status = fresh ? base::Status() : base::Status(fresh.error());
        break;
      }
      case kRemove:
        status = client.Remove({}, "a/b c", token);
        break;
      case kReport:
        status = client.Report({}, "a/b c", token, "unknown-account");
        break;
    }
    const std::string label = methods[c.op] + " " + std::to_string(c.answer.status);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << label << ": " << status.error().Message();
    } else {
      ASSERT_FALSE(status) << label;
      EXPECT_EQ(status.error().Message(), c.error) << label;
      EXPECT_EQ(status.error().Kind(), kindOf(c.error)) << label;
      EXPECT_TRUE(IsEnrollmentError(status.error())) << label;
    }
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, methods[c.op]);
    EXPECT_EQ(requests[0].target, targets[c.op]);
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + token);
    if (c.op == kReport) {
      EXPECT_EQ(requests[0].body, R"({"reason":"unknown-account"})");
    }
  }
}

TEST(DeviceRequests, TokensStayOutOfErrorsAndTheLog) {
  int port;
  {
    ScriptedHTTPServer gone(Answers({{200, ""}}));
    port = gone.Port();
  }
  const std::string token = "tok-must-not-leak";
  Client client;
  client.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  testing::internal::CaptureStderr();
  auto fresh = client.ReplaceCredential({}, "dev", token);
  auto sent = client.Send({}, "DELETE", "api/devices/dev", std::nullopt, token);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fresh);
  ASSERT_FALSE(sent);
  EXPECT_EQ(fresh.error().Message(), kCouldntAdd);
  EXPECT_EQ(sent.error().Message().find(token), std::string::npos) << sent.error().Message();
  EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace
}  // namespace tovrin::api
