// The measurement replies with the test's clock, stack figures and loop, and channels
// that record what was sent.
#include "session/measurement_relay.h"

#include <gtest/gtest.h>

#include "part_fakes.h"
#include "rig/fake_loop.h"

namespace tovrin::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class MeasurementRelayTest : public ::testing::Test {
 protected:
  MeasurementRelayTest() {
    MeasurementRelay::Seams seams;
    seams.measure = std::make_shared<Measurement>(origin);
    seams.host = {"Debian 12", "amd64", "0.1.0-286"};
    seams.encoderVersion = "libvpx v1.12.0";
    seams.screen = [] { return desktop::Screen{640, 480, "", false}; };
    seams.encoded = [this] { return encoded; };
    seams.beforeReply = [this] { ++captureStatuses; };
    seams.bytesSent = [this](auto done) { asked.push_back(std::move(done)); };
    seams.post = [this](std::function<void()> f) { loop.Post(std::move(f)); };
    seams.now = [this] { return now; };
    relay = std::make_unique<MeasurementRelay>(channels, std::move(seams));
  }
  std::vector<json> replies() const { return channels.Of(Channel::control, "measurement.status"); }
  // The stack answers the oldest question.
  void answer(std::optional<std::uint64_t> bytes) {
    ASSERT_FALSE(asked.empty());
    auto done = std::move(asked.front());
    asked.erase(asked.begin());
    done(bytes);
    loop.RunPending();
  }

  rig::FakeLoop loop;
  MeasurementRelay::Clock::time_point origin{};
  MeasurementRelay::Clock::time_point now = origin + 5s;
  std::optional<MeasurementRelay::Encoded> encoded = MeasurementRelay::Encoded{90, 45500};
  int captureStatuses = 0;
  std::vector<std::function<void(std::optional<std::uint64_t>)>> asked;
  RecordingChannels channels;
  std::unique_ptr<MeasurementRelay> relay;
};

TEST_F(MeasurementRelayTest, AReplyCarriesTheFiguresOnceTheStackAnswers) {
  relay->Request();
  EXPECT_EQ(captureStatuses, 1);
  EXPECT_TRUE(replies().empty());
  answer(123456);
  ASSERT_EQ(replies().size(), 1u);
  json r = replies()[0];
  EXPECT_EQ(r["sourceWidth"], 640);
  EXPECT_EQ(r["sourceHeight"], 480);
  EXPECT_EQ(r["hostOS"], "Debian 12");
  EXPECT_EQ(r["hostArchitecture"], "amd64");
  EXPECT_EQ(r["agentVersion"], "0.1.0-286");
  EXPECT_EQ(r["encoderVersion"], "libvpx v1.12.0");
  EXPECT_EQ(r["framesEncoded"], 90);
  EXPECT_EQ(r["totalEncodeTimeMs"], 45.5);
  EXPECT_EQ(r["bytesSent"], 123456);
  EXPECT_TRUE(r["totalPacketSendDelayMs"].is_null());
  EXPECT_EQ(r["hostStatsAtMs"], 5000);

  // The encoder in use names itself; a stack without the figure leaves it null.
  relay->EncoderNamed("NVENC H.264");
  now += 1s;
  relay->Request();
  answer(std::nullopt);
  ASSERT_EQ(replies().size(), 2u);
  EXPECT_EQ(replies()[1]["encoderVersion"], "NVENC H.264");
  EXPECT_TRUE(replies()[1]["bytesSent"].is_null());
}

TEST_F(MeasurementRelayTest, OneReplyAtATimeAndNotTooOften) {
  relay->Request();
  relay->Request();  // the first still waits for the stack
  EXPECT_EQ(asked.size(), 1u);
  answer(1);
  now += 899ms;
  relay->Request();
  EXPECT_TRUE(asked.empty());
  now += 1ms;
  relay->Request();
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(captureStatuses, 2);
}

TEST_F(MeasurementRelayTest, NothingWithoutMediaOrRoomOnTheControlChannel) {
  struct Case {
    const char* name;
    std::function<void()> set;
  } cases[] = {
      {"no media yet", [this] { encoded.reset(); }},
      {"control closed", [this] { channels.open.clear(); }},
      {"control backed up", [this] { channels.queued[Channel::control] = 65536; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encoded = MeasurementRelay::Encoded{};
    channels.open = {Channel::control};
    channels.queued.clear();
    c.set();
    relay->Request();
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(captureStatuses, 0);
  }
}

}  // namespace
}  // namespace tovrin::session
