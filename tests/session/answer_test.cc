#include "session/answer.h"

#include <gtest/gtest.h>

#include "session/session.h"

namespace tovrin::session {
namespace {

std::string sdp(const std::string& video) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n" +
         video;
}

TEST(AnsweredCodecTest, PicksTheFirstMediaFormatOfTheFirstVideoSection) {
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<std::string> codec;
    int payloadType;
    std::map<std::string, std::string> parameters;
  } cases[] = {
      {"rtx listed before VP9",
       sdp("m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=rtpmap:96 rtx/90000\r\n"
           "a=fmtp:96 apt=102\r\na=rtpmap:102 VP9/90000\r\na=fmtp:102 profile-id=0\r\n"),
       "VP9",
       102,
       {{"profile-id", "0"}}},
      {"only auxiliary formats",
       sdp("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\na=rtpmap:96 rtx/90000\r\n"
           "a=rtpmap:97 red/90000\r\na=rtpmap:98 ulpfec/90000\r\na=rtpmap:99 flexfec-03/90000\r\n"),
       std::nullopt,
       0,
       {}},
      {"a format without rtpmap is skipped",
       sdp("m=video 9 UDP/TLS/RTP/SAVPF 100 104\r\na=rtpmap:104 VP8/90000\r\n"),
       "VP8",
       104,
       {}},
      {"fmtp pieces are trimmed and those without '=' dropped",
       sdp("m=video 9 UDP/TLS/RTP/SAVPF 106\r\na=rtpmap:106 H264/90000\r\n"
           "a=fmtp:106 level-asymmetry-allowed=1; packetization-mode=1 ;flag;"
           "profile-level-id=42e01f\r\n"),
       "H264",
       106,
       {{"level-asymmetry-allowed", "1"},
        {"packetization-mode", "1"},
        {"profile-level-id", "42e01f"}}},
      {"an rtpmap without a name maps nothing",
       sdp("m=video 9 UDP/TLS/RTP/SAVPF 106 104\r\na=rtpmap:106 /90000\r\n"
           "a=rtpmap:104 VP8/90000\r\n"),
       "VP8",
       104,
       {}},
      {"a non-decimal format is skipped",
       sdp("m=video 9 UDP/TLS/RTP/SAVPF x1 104\r\na=rtpmap:104 VP8/90000\r\n"),
       "VP8",
       104,
       {}},
      {"audio sections are passed over",
       sdp("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 104\r\na=rtpmap:104 VP8/90000\r\n"),
       "VP8",
       104,
       {}},
      {"not an SDP", "hello", std::nullopt, 0, {}},
      {"empty", "", std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = answeredCodec(c.sdp);
    ASSERT_EQ(got.has_value(), c.codec.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Codec.Name, *c.codec);
    EXPECT_EQ(got->PayloadType, c.payloadType);
    EXPECT_EQ(got->Codec.Parameters, c.parameters);
  }
}

class TwoCodecs : public encode::EncoderFactory {
 public:
  std::vector<encode::Codec> Codecs() const override {
    return {{"VP9", {{"profile-id", "0"}}}, {"VP8", {}}};
  }
  base::Result<std::unique_ptr<encode::Encoder>> New(const encode::Codec&, int, int, int,
                                                     int) const override {
    return base::Error("not used");
  }
  int SoftwareMaxPixels() const override { return 2073600; }
  std::string Version() const override { return "test"; }
};

TEST(AnsweredMaxMessageSizeTest, ReadsTheDataSectionsLimitWithTheStandardsDefault) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 VP9/90000\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::uint64_t size;
  } cases[] = {
      {"Chromium's answer", head + video + data + "a=max-message-size:262144\r\n", 262144},
      {"not said", head + video + data + "a=sctp-port:5000\r\n", 65536},
      {"no limit", head + data + "a=max-message-size:0\r\n", 0},
      {"Firefox's", head + data + "a=max-message-size:1073741823\r\n", 1073741823},
      {"said for video only", head + video + "a=max-message-size:1000\r\n" + data, 65536},
      {"not a number", head + data + "a=max-message-size:lots\r\n", 65536},
      {"negative", head + data + "a=max-message-size:-1\r\n", 65536},
      {"beyond 64 bits", head + data + "a=max-message-size:99999999999999999999999\r\n", 65536},
      {"not an SDP", "hello", 65536},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answeredMaxMessageSize(c.sdp), c.size) << c.name;
  }
}

TEST(HostCapabilitiesTest, DescribesTheCodecsInOrderAndTheFixedListOnce) {
  auto caps = hostCapabilities(TwoCodecs(), 1920, 1080);
  EXPECT_EQ(caps, nlohmann::json::parse(R"({
    "encoderCodecs": [{"mimeType": "video/vp9", "parameters": {"profile-id": "0"}},
                      {"mimeType": "video/vp8", "parameters": {}}],
    "encoderMimeTypes": ["video/vp8", "video/vp9"],
    "display": {"width": 1920, "height": 1080},
    "maxCapture": {"width": 3840, "height": 2400},
    "softwareEncodeMaxPixels": 2073600})"));
}

}  // namespace
}  // namespace tovrin::session
