#include "session/rtc_factory.h"

#include <api/audio_codecs/audio_decoder_factory.h>
#include <api/audio_codecs/audio_encoder_factory.h>
#include <api/call/call_factory_interface.h>
#include <api/make_ref_counted.h>
#include <api/rtc_event_log/rtc_event_log.h>
#include <api/rtc_event_log/rtc_event_log_factory_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <logging/rtc_event_log/events/rtc_event_rtcp_packet_incoming.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_device/include/fake_audio_device.h>
#include <rtc_base/logging.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/field_trial.h>

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "session/answer.h"
#include "session/rtc_encoder.h"
#include "session/rtcp.h"
#include "session/session.h"

namespace tovrin::session {
namespace {

// The pacer sends at five thirds of the congestion controller's target. Every frame asks the
// browser, in the playout-delay header extension, to show it as soon as it is decoded: a
// desktop is watched as it is used, and a buffer held for smoothness is felt as lag.
constexpr char kFieldTrials[] =
    "WebRTC-Video-Pacing/factor:1.6667/WebRTC-ForceSendPlayoutDelay/min_ms:0,max_ms:0/";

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
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  rtc::LogMessage::AddLogToStream(&sink, debugMedia() ? rtc::LS_INFO : rtc::LS_ERROR);
}

// The stack reports every RTCP packet it receives to its event log; ours logs nothing and
// only passes the browser's key-frame requests to the session's video.
class KeyFrameRequests : public webrtc::RtcEventLog {
 public:
  explicit KeyFrameRequests(std::weak_ptr<MediaLink> link) : link_(std::move(link)) {}
  bool StartLogging(std::unique_ptr<webrtc::RtcEventLogOutput>, int64_t) override { return false; }
  void StopLogging() override {}
  void Log(std::unique_ptr<webrtc::RtcEvent> event) override {
    if (!event || event->GetType() != webrtc::RtcEvent::Type::RtcpPacketIncoming) return;
    const auto& packet = static_cast<webrtc::RtcEventRtcpPacketIncoming&>(*event).packet();
    std::string_view kind = keyFrameRequest({packet.data(), packet.size()});
    if (kind.empty()) return;
    if (debugMedia()) base::Logf("keyframe requested by {}", kind);
    if (auto link = link_.lock()) link->requestKeyframe();
  }

 private:
  std::weak_ptr<MediaLink> link_;
};

// Hands the link of the connection being made to its event log.
class EventLogs : public webrtc::RtcEventLogFactoryInterface {
 public:
  std::unique_ptr<webrtc::RtcEventLog> Create(webrtc::RtcEventLog::EncodingType) const override {
    std::lock_guard lock(mu_);
    return std::make_unique<KeyFrameRequests>(std::exchange(next_, {}));
  }
  std::unique_ptr<webrtc::RtcEventLog> CreateRtcEventLog(
      webrtc::RtcEventLog::EncodingType type) override {
    return Create(type);
  }
  void Next(std::weak_ptr<MediaLink> link) {
    std::lock_guard lock(mu_);
    next_ = std::move(link);
  }

 private:
  mutable std::mutex mu_;
  mutable std::weak_ptr<MediaLink> next_;
};

struct Engine {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  webrtc::FakeAudioDeviceModule audio;  // no sound: a device that does nothing
  EventLogs* eventLogs = nullptr;       // owned by the factory, which lives as long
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
  auto eventLogs = std::make_unique<EventLogs>();
  e.eventLogs = eventLogs.get();
  deps.event_log_factory = std::move(eventLogs);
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

base::Result<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> newPeerConnection(
    webrtc::PeerConnectionFactoryInterface& factory,
    const webrtc::PeerConnectionInterface::RTCConfiguration& config,
    webrtc::PeerConnectionDependencies deps, std::weak_ptr<MediaLink> link) {
  // One connection at a time, so the hook cannot reach another's log.
  static std::mutex creating;
  std::lock_guard lock(creating);
  {
    std::lock_guard engineLock(engineMu);
    if (engine->eventLogs) engine->eventLogs->Next(std::move(link));
  }
  auto created = factory.CreatePeerConnectionOrError(config, std::move(deps));
  if (!created.ok()) return base::Error(errorText(created.error()));
  return created.MoveValue();
}

base::Result<rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>> peerFactory(
    std::shared_ptr<const encode::EncoderFactory> encoders) {
  std::lock_guard lock(engineMu);
  if (engine->factory) return engine->factory;
  return build(*engine, std::move(encoders));
}

}  // namespace tovrin::session
