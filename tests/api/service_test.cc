// The client against the local reference service as a real process; approval goes
// through the service's web app as a browser would post it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/api.h"
#include "rig/local_service.h"
#include "rig/process.h"

namespace tovrin::api {
namespace {

using namespace std::chrono_literals;

// Real waits, kept short: the service is started without poll pacing.
Client clientOf(const rig::LocalService& service) {
  Client c;
  c.BaseURL = service.ServerURL();
  c.Platform = {{"platform", "linux"}};
  c.Sleep = [](std::stop_token stop, std::chrono::milliseconds) {
    std::this_thread::sleep_for(20ms);
    return !stop.stop_requested();
  };
  return c;
}

// Polls in the background until the decision has been posted in the browser.
base::Result<EnrolledComputer> pollWhileDeciding(const Client& client, const EnrollmentCode& code,
                                                 rig::LocalService& service, const char* action) {
  auto polled = std::async(std::launch::async, [&] { return client.Poll({}, code); });
  EXPECT_EQ(service.Decide(code.UserCode, "owner@example.org", action), 200);
  return polled.get();
}

TEST(LocalService, AddsReplacesReportsAndRemovesAComputer) {
  rig::LocalService service({"--poll-interval", "0"});
  Client client = clientOf(service);

  auto code = client.Start({}, "Desk");
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(code->UserCode.size(), 8u);
  EXPECT_EQ(code->DisplayCode().size(), 9u);
  auto computer = pollWhileDeciding(client, *code, service, "approve");
  ASSERT_TRUE(computer) << computer.error().Message();
  EXPECT_FALSE(computer->DeviceID.empty());
  EXPECT_EQ(computer->AccountEmail, "owner@example.org");
  EXPECT_TRUE(computer->NewAccount);
  const std::string oldToken = computer->DeviceToken;

  auto fresh = client.ReplaceCredential({}, computer->DeviceID, oldToken);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(*fresh, oldToken);
  auto stale = client.Remove({}, computer->DeviceID, oldToken);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), kKeyNoLongerWorks);

  // An identifier with "/" stays one segment: it names no device rather than another path.
  auto slashed = client.Remove({}, computer->DeviceID + "/report", *fresh);
  ASSERT_FALSE(slashed);
  EXPECT_EQ(slashed.error().Message(), kKeyNoLongerWorks);

  EXPECT_TRUE(client.Report({}, computer->DeviceID, *fresh, "unknown-account"));
  auto gone = client.Remove({}, computer->DeviceID, *fresh);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), kKeyNoLongerWorks);

  // The service logs requests, never the tokens.
  std::string log = service.Log();
  EXPECT_NE(log.find("/api/enrollment/token 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(oldToken), std::string::npos);
  EXPECT_EQ(log.find(*fresh), std::string::npos);
}

TEST(LocalService, DeclinedAndForgottenCodesEndPolling) {
  rig::LocalService service({"--poll-interval", "0"});
  Client client = clientOf(service);

  auto declined = client.Start({}, "Desk");
  ASSERT_TRUE(declined);
  auto refused = pollWhileDeciding(client, *declined, service, "decline");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kDeclined);

  auto forgotten = client.Start({}, "Desk");
  ASSERT_TRUE(forgotten);
  auto deleted = client.Send({}, "DELETE", "api/enrollment",
                             StringMap{{"device_code", forgotten->DeviceCode}});
  ASSERT_TRUE(deleted);
  auto polled = client.Poll({}, *forgotten);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().Message(), kCodeInvalid);
}

TEST(LocalService, PollingTooFastSlowsDown) {
  rig::LocalService service({"--poll-interval", "1"});
  Client client = clientOf(service);
  // Sleeps that do not wait: every poll but the first comes too early for the service.
  std::vector<std::chrono::milliseconds> sleeps;
  auto t = Client::Clock::now();
  client.Sleep = [&](std::stop_token, std::chrono::milliseconds d) {
    sleeps.push_back(d);
    t += d;
    return true;
  };
  client.Now = [&] { return t; };
  auto code = client.Start({}, "Desk");
  ASSERT_TRUE(code);
  ASSERT_EQ(code->Interval, 1);
  code->ExpiresIn = 19;  // expires with the fourth wait
  auto polled = client.Poll({}, *code);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().Message(), kCodeExpired);
  using std::chrono::seconds;
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(1), seconds(6),
                                                            seconds(11)}));
}

TEST(LocalService, TooManyAttempts) {
  rig::LocalService service({"--enroll-limit", "0", "--report-limit", "0"});
  Client client = clientOf(service);
  auto code = client.Start({}, "Desk");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Message(), kTooManyAttempts);
}

}  // namespace
}  // namespace tovrin::api
