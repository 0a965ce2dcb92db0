// The video path without the WebRTC stack: the pipeline on a real X server (Xvfb) hands its
// pictures to a test sink, which encodes them with our side of the stack's encoder and the
// real libvpx and reads the frame types back with libvpx's decoder. Built and run in the
// sanitizer builds too.
#include "session/pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "desktop/desktop.h"
#include "desktop/forwarding_desktop.h"
#include "desktop/x11_draw.h"
#include "encode/vpx_decode.h"
#include "rig/xserver.h"
#include "session/frame_encoder.h"

namespace tovrin::session {
namespace {

using desktop::testing::Painter;

// What the sink saw of one picture.
struct Seen {
  int width = 0;
  int height = 0;
  bool keyAsked = false;     // the pipeline asked for a key frame
  bool keyEncoded = false;   // libvpx made one (read back from the bitstream)
  std::uint32_t sample = 0;  // red, green, blue at a quarter of width and height
  bool unchanged = false;
};

// Encodes every picture as the stack's encoder would, on the pipeline's thread.
class EncodingSink : public FrameSink {
 public:
  EncodingSink(std::shared_ptr<const encode::EncoderFactory> factory, const std::string& codec)
      : encoder_(std::move(factory), encode::Codec{codec, {}}), reader_(codec) {}

  void Deliver(std::shared_ptr<const ScreenPicture> picture, std::chrono::steady_clock::time_point,
               bool unchanged) override {
    Seen seen{picture->Width(), picture->Height(), picture->Key(), false, 0, unchanged};
    frame::Frame view = picture->View();
    // Away from the middle, where Xvfb's pointer rests when the cursor is drawn in.
    const std::uint8_t* p = view.Pix.data() +
                            static_cast<std::size_t>(view.Height / 4) * view.Stride +
                            static_cast<std::size_t>(view.Width / 4) * 4;
    seen.sample = p[2] << 16 | p[1] << 8 | p[0];
    auto out = encoder_.Encode(*picture, false, unchanged);
    if (out && *out) seen.keyEncoded = reader_.IsKeyFrame((*out)->Data);
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    cv_.notify_all();
  }

  // Waits for a picture after the first `after` that satisfies want; fails the test when
  // none comes in a minute (a bound for a broken pipeline, not a measure of speed).
  template <typename Want>
  Seen waitFor(std::size_t after, Want want) {
    std::unique_lock lock(mu_);
    const bool found = cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (std::size_t i = after; i < seen_.size(); ++i) {
        if (want(seen_[i])) return true;
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no such picture among " << seen_.size();
      return {};
    }
    for (std::size_t i = after; i < seen_.size(); ++i) {
      if (want(seen_[i])) return seen_[i];
    }
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  FrameEncoder encoder_;
  encode::VPXDecoder reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// The real desktop, counting how often the frame path asks the server for the pointer.
class CountingDesktop : public desktop::testing::ForwardingDesktop {
 public:
  using ForwardingDesktop::ForwardingDesktop;

  base::Result<frame::WritableFrame> Capture() override {
    ++captures;
    return real_->Capture();
  }
  std::optional<desktop::Point> Pointer() override {
    ++pointers;
    return real_->Pointer();
  }

  std::atomic<int> captures{0};
  std::atomic<int> pointers{0};
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory = encode::NewEncoderFactory();
    if (factory->Codecs().empty()) GTEST_SKIP() << "libvpx is not installed";
    auto opened = desktop::Open(x.display());
    ASSERT_TRUE(opened) << opened.error().Message();
    desk = std::make_unique<CountingDesktop>(std::move(*opened));
    sink = std::make_unique<EncodingSink>(factory, "VP8");
    PipelineCallbacks callbacks;
    callbacks.onHealth = [this](Health h) {
      std::lock_guard lock(mu);
      health.push_back(h);
      healthChanged.notify_all();
    };
    pipe = std::make_unique<Pipeline>(*desk, *sink, link, std::move(callbacks));
  }
  void TearDown() override {
    if (pipe) pipe->stop();
  }

  // Connected, with a codec, at 30 frames a second.
  void run(StreamDimensions target = {}, bool bakeCursor = false) {
    pipe->update([&](MediaSettings& m) {
      m.codec = encode::Codec{"VP8", {}};
      m.target = target;
      m.framerate = 30;
      m.connected = true;
      m.bakeCursor = bakeCursor;
    });
    pipe->start();
  }
  std::vector<Health> healthSeen() {
    std::lock_guard lock(mu);
    return health;
  }
  // Waits (a minute at most) until h is the last health reported.
  void waitForHealth(Health h) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(healthChanged.wait_for(lock, std::chrono::minutes(1), [&] {
      return !health.empty() && health.back() == h;
    })) << HealthText(h);
  }

  rig::XServer x{rig::XServerOptions().Size(640, 480)};
  std::shared_ptr<const encode::EncoderFactory> factory;
  std::unique_ptr<CountingDesktop> desk;
  std::shared_ptr<MediaLink> link = std::make_shared<MediaLink>();
  std::unique_ptr<EncodingSink> sink;
  std::unique_ptr<Pipeline> pipe;
  std::mutex mu;
  std::condition_variable healthChanged;
  std::vector<Health> health;
};

TEST_F(PipelineTest, SendsTheScreenAsItChangesWithKeyFramesWhereNeeded) {
  Painter painter(x.display());
  painter.Fill(0, 0, 640, 480, 0x102030);
  run();
  Seen first = sink->waitFor(0, [](const Seen&) { return true; });
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 480);
  EXPECT_TRUE(first.keyAsked);  // the first picture is forced
  EXPECT_TRUE(first.keyEncoded);

  // A change on the screen reaches the sink, as a delta frame.
  std::size_t before = sink->count();
  painter.Fill(140, 100, 40, 40, 0xc08040);
  Seen changed = sink->waitFor(before, [](const Seen& s) { return s.sample == 0xc08040; });
  EXPECT_FALSE(changed.keyEncoded);

  // A key-frame request on a still screen brings a captured key frame.
  before = sink->count();
  pipe->requestKeyframe();
  Seen key = sink->waitFor(before, [](const Seen& s) { return s.keyAsked; });
  EXPECT_TRUE(key.keyEncoded);
  EXPECT_EQ(key.sample, 0xc08040u);
  EXPECT_EQ(healthSeen().front(), Health::kRunning);
}

TEST_F(PipelineTest, ScalesToTheTargetAndResumesWithAKeyFrame) {
  run({320, 240});
  Seen first = sink->waitFor(0, [](const Seen&) { return true; });
  EXPECT_EQ(first.width, 320);
  EXPECT_EQ(first.height, 240);

  pipe->update([](MediaSettings& m) { m.paused = true; });
  waitForHealth(Health::kPaused);
  const std::size_t before = sink->count();
  pipe->update([](MediaSettings& m) { m.paused = false; });
  Seen resumed = sink->waitFor(before, [](const Seen& s) { return !s.unchanged; });
  EXPECT_TRUE(resumed.keyAsked);
  EXPECT_TRUE(resumed.keyEncoded);
}

// With the cursor drawn in, a frame asks where the pointer is once at most: looking for a
// change and drawing the cursor share the answer.
TEST_F(PipelineTest, AsksForThePointerOnceAFrameAtMost) {
  Painter painter(x.display());
  run({}, true);
  sink->waitFor(0, [](const Seen&) { return true; });
  for (std::uint32_t colour : {0x200000u, 0x002000u, 0x000020u, 0x202000u}) {
    const std::size_t before = sink->count();
    painter.Fill(140, 100, 40, 40, colour);
    sink->waitFor(before, [colour](const Seen& s) { return s.sample == colour; });
  }
  pipe->stop();
  EXPECT_GE(desk->captures.load(), 5);
  EXPECT_LE(desk->pointers.load(), desk->captures.load());
}

}  // namespace
}  // namespace tovrin::session
