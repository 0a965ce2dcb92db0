// The session on the real stack: an Xvfb desktop, libvpx, and coturn in a private network.
// The browser's side is proven end to end elsewhere; here the host's offer, its relayed
// candidates and the ways a session ends before media flows.
#include <gtest/gtest.h>

#include "session/session_fixture.h"

namespace tovrin::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(SessionTest, WithoutAScreenItEndsBeforeAnyConnectionExists) {
  struct Case {
    desktop::SessionKind kind;
    const char* message;
  } cases[] = {
      {desktop::SessionKind::wayland, "This computer is using a Wayland desktop"},
      {desktop::SessionKind::none, "Tovrin couldn't find this computer's desktop."},
      {desktop::SessionKind::x11, "Tovrin couldn't find this computer's desktop."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(desktop::SessionKindName(c.kind));
    record.with([&] {
      record.ends.clear();
      record.states.clear();
      return 0;
    });
    create(std::make_shared<NoScreen>(c.kind));
    loop.Call([&] { session->Start(); });
    auto ends = record.with([&] { return record.ends; });
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].starts_with(std::string("session.failed|capture-unavailable|") + c.message))
        << ends[0];
    EXPECT_EQ(record.with([&] { return record.states; }), std::vector<bool>{false});
    EXPECT_TRUE(signalsOf("offer").empty());
    // Stopping again, or an answer after the end, changes nothing.
    loop.Call([&] {
      session->Stop();
      session->HandleSignal({{"type", "answer"}, {"sdp", "v=0"}});
      session.reset();
    });
    EXPECT_EQ(record.with([&] { return record.ends.size(); }), 1u);
  }
}

TEST_F(RelayedSessionTest, OffersOurCodecsAndTricklesOnlyRelayCandidates) {
  startRelayed();
  ASSERT_TRUE(rig::Eventually([&] { return !signalsOf("offer").empty(); }, 10s));
  json offer = signalsOf("offer")[0];
  std::string sdp = offer["sdp"];
  EXPECT_NE(sdp.find(" VP9/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find(" VP8/90000"), std::string::npos);
  EXPECT_LT(sdp.find(" VP9/90000"), sdp.find(" VP8/90000"));
  for (const char* absent : {"rtx/", "red/", "ulpfec/", "H264/", "opus/", "m=audio"}) {
    EXPECT_EQ(sdp.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos);
  EXPECT_NE(sdp.find("m=application"), std::string::npos);  // the data channels
  EXPECT_EQ(offer["hostCapabilities"]["display"], (json{{"width", 640}, {"height", 480}}));
  EXPECT_EQ(offer["hostCapabilities"]["encoderMimeTypes"], (json{"video/vp8", "video/vp9"}));

  ASSERT_TRUE(rig::Eventually([&] { return !signalsOf("ice-candidate").empty(); }, 10s))
      << turn.Log();
  for (const auto& c : signalsOf("ice-candidate")) {
    std::string line = c["candidate"];
    EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
    EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
    EXPECT_TRUE(c["sdpMid"].is_string());
    EXPECT_EQ(c["sdpMLineIndex"], 0);
  }
  EXPECT_TRUE(record.with([&] { return record.ends.empty(); }));
}

TEST_F(RelayedSessionTest, AnswersThatCannotWorkEndTheSession) {
  struct Case {
    const char* name;
    json answer;
    const char* end;
  } cases[] = {
      {"no sdp",
       {{"type", "answer"}},
       "session.failed|negotiation-failed|This browser can't play video from this computer."},
      {"only auxiliary formats",
       {{"type", "answer"},
        {"sdp",
         "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 rtx/90000\r\n"}},
       "session.failed|negotiation-failed|This browser can't play video from this computer."},
      {"a codec the offer never had",
       {{"type", "answer"},
        {"sdp",
         "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=rtpmap:120 AV1/90000\r\n"}},
       "session.failed|negotiation-failed|A browser couldn't connect to this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record.with([&] {
      record.ends.clear();
      record.signals.clear();
      return 0;
    });
    startRelayed();
    ASSERT_TRUE(rig::Eventually([&] { return !signalsOf("offer").empty(); }, 10s));
    loop.Call([&] { session->HandleSignal(c.answer); });
    ASSERT_TRUE(
        rig::Eventually([&] { return record.with([&] { return !record.ends.empty(); }); }, 10s));
    auto ends = record.with([&] { return record.ends; });
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].starts_with(c.end)) << ends[0];
    loop.Call([&] { session.reset(); });
  }
}

}  // namespace
}  // namespace tovrin::session
