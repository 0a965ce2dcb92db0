#include "session/rtc_factory.h"

#include <api/audio_codecs/audio_decoder_factory.h>
#include <api/audio_codecs/audio_encoder_factory.h>
#include <api/make_ref_counted.h>
#include <api/call/call_factory_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/fake_audio_device.h>
#include <rtc_base/logging.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/field_trial.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "session/rtc_encoder.h"

namespace tovrin::session {
namespace {

// The pacer sends at five thirds of the congestion controller's target.
constexpr char kFieldTrials[] = "WebRTC-Video-Pacing/factor:1.6667/";

// No sound: the audio factories know no codec.
class NoAudioEncoders : public webrtc::AudioEncoderFactory {
 public:
  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override { return {}; }
  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat&) override {
    return absl::nullopt;
  }
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      int, const webrtc::SdpAudioFormat&, absl::optional<webrtc::AudioCodecPairId>) override {
    return nullptr;
  }
};

class NoAudioDecoders : public webrtc::AudioDecoderFactory {
 public:
  std::vector<webrtc::AudioCodecSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat&) override { return false; }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat&, absl::optional<webrtc::AudioCodecPairId>) override {
    return nullptr;
  }
};

// The stack's own messages go to the agent's log: errors only, or everything it says
// about media when TOVRIN_DEBUG_MEDIA is set.
class LogSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    base::Logf("webrtc: {}", base::TrimSpace(message));
  }
};

void routeLogs() {
  static LogSink sink;
  const char* debug = std::getenv("TOVRIN_DEBUG_MEDIA");
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  rtc::LogMessage::AddLogToStream(&sink, debug && *debug ? rtc::LS_INFO : rtc::LS_ERROR);
}

struct Engine {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  webrtc::FakeAudioDeviceModule audio;  // no sound: a device that does nothing
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

base::Result<rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>> build(
    Engine& e, std::shared_ptr<const encode::EncoderFactory> encoders) {
  routeLogs();
  webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);
  e.network = rtc::Thread::CreateWithSocketServer();
  e.worker = rtc::Thread::Create();
  e.signaling = rtc::Thread::Create();
  e.network->SetName("rtc-network", nullptr);
  e.worker->SetName("rtc-worker", nullptr);
  e.signaling->SetName("rtc-signaling", nullptr);
  if (!e.network->Start() || !e.worker->Start() || !e.signaling->Start()) {
    return base::Error("start the media threads");
  }

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = e.network.get();
  deps.worker_thread = e.worker.get();
  deps.signaling_thread = e.signaling.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = rtc::scoped_refptr<webrtc::AudioDeviceModule>(&e.audio);
  media.audio_encoder_factory = rtc::make_ref_counted<NoAudioEncoders>();
  media.audio_decoder_factory = rtc::make_ref_counted<NoAudioDecoders>();
  media.video_encoder_factory = newStackEncoderFactory(encoders);
  media.video_decoder_factory = newStackDecoderFactory(encoders);
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));

  e.factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!e.factory) return base::Error("create the peer connection factory");
  // Loopback counts as a network: TURN on this machine must be reachable.
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  e.factory->SetOptions(options);
  return e.factory;
}

// Made once and kept for the life of the process: its threads serve every session.
Engine* engine = new Engine();
std::mutex engineMu;

}  // namespace

rtc::Thread* rtcSignalingThread() {
  std::lock_guard lock(engineMu);
  return engine->signaling.get();
}

base::Result<rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>> peerFactory(
    std::shared_ptr<const encode::EncoderFactory> encoders) {
  std::lock_guard lock(engineMu);
  if (engine->factory) return engine->factory;
  return build(*engine, std::move(encoders));
}

}  // namespace tovrin::session
