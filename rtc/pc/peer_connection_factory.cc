#include "rtc/pc/peer_connection_factory.h"

#include <algorithm>

#include "rtc/base/mutex.h"
#include "rtc/base/thread.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/gst_ptr.h"
#include "rtc/pc/peer_connection.h"

namespace rtc {
namespace {

Mutex g_error_mutex;
std::string g_last_error RTC_GUARDED_BY(g_error_mutex);

bool FactoryHas(const char* name) {
  return static_cast<bool>(GstObjectPtr<GstElementFactory>(gst_element_factory_find(name)));
}

}  // namespace

std::shared_ptr<PeerConnection> PeerConnectionFactoryImpl::CreatePeerConnection(
    const RTCConfiguration& config,
    PeerConnectionObserver* observer,
    RTCError* error) {
  auto refuse = [&](const std::string& text) -> std::shared_ptr<PeerConnection> {
    if (error)
      *error = RTCError(RTCErrorType::INVALID_PARAMETER, text);
    return nullptr;
  };
  if (!observer)
    return refuse("no observer");
  EngineIceServers ice;
  std::string text;
  if (!TranslateIceServers(config.servers, &ice, &text))
    return refuse(text);
  auto pc = std::make_shared<PeerConnectionImpl>(thread_, encoders_, VideoFormats(), options_,
                                                 config, observer);
  pc->set_self(pc);
  if (!pc->Init(ice, &text)) {
    pc->Close();
    if (error)
      *error = RTCError(RTCErrorType::INTERNAL_ERROR, text);
    return nullptr;
  }
  return pc;
}

std::shared_ptr<AudioSource> PeerConnectionFactoryImpl::CreateAudioSource(
    const AudioOptions& options) {
  return std::make_shared<AudioSource>(options);
}

std::shared_ptr<AudioTrack> PeerConnectionFactoryImpl::CreateAudioTrack(
    const std::string& id,
    std::shared_ptr<AudioSource> source) {
  return source ? std::make_shared<AudioTrack>(id, std::move(source)) : nullptr;
}

std::shared_ptr<VideoTrack> PeerConnectionFactoryImpl::CreateVideoTrack(
    const std::string& id,
    std::shared_ptr<VideoTrackSource> source) {
  return source ? std::make_shared<VideoTrack>(id, std::move(source)) : nullptr;
}

RtpCapabilities PeerConnectionFactoryImpl::GetRtpSenderCapabilities(MediaType kind) const {
  RtpCapabilities caps;
  if (kind == MediaType::MEDIA_TYPE_AUDIO) {
    RtpCodecCapability opus;
    opus.name = "opus";
    opus.kind = MediaType::MEDIA_TYPE_AUDIO;
    opus.clock_rate = 48000;
    opus.preferred_payload_type = 111;
    caps.codecs.push_back(opus);
    return caps;
  }
  if (kind != MediaType::MEDIA_TYPE_VIDEO)
    return caps;
  for (const SdpVideoFormat& f : VideoFormats()) {
    RtpCodecCapability c;
    c.name = f.name;
    c.kind = MediaType::MEDIA_TYPE_VIDEO;
    c.parameters = f.parameters;
    caps.codecs.push_back(c);
    RtpCodecCapability rtx;
    rtx.name = "rtx";
    rtx.kind = MediaType::MEDIA_TYPE_VIDEO;
    caps.codecs.push_back(rtx);
  }
  return caps;
}

std::vector<SdpVideoFormat> PeerConnectionFactoryImpl::VideoFormats() const {
  std::vector<SdpVideoFormat> out;
  if (!encoders_)
    return out;
  std::vector<SdpVideoFormat> decodable =
      decoders_ ? decoders_->GetSupportedFormats() : std::vector<SdpVideoFormat>{};
  for (const SdpVideoFormat& f : encoders_->GetSupportedFormats()) {
    VideoCodecType t = PayloadStringToCodecType(f.name);
    if (t != kVideoCodecH264 && t != kVideoCodecVP8)
      continue;
    if (decoders_ && std::find(decodable.begin(), decodable.end(), f) == decodable.end())
      continue;
    if (std::find(out.begin(), out.end(), f) == out.end())
      out.push_back(f);
  }
  return out;
}

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::Create(
    Thread* signaling_thread,
    std::shared_ptr<AudioDeviceModule> audio_device_module,
    std::shared_ptr<VideoEncoderFactory> video_encoder_factory,
    std::shared_ptr<VideoDecoderFactory> video_decoder_factory,
    Options options) {
  auto set_error = [](const std::string& text) {
    MutexLock lock(&g_error_mutex);
    g_last_error = text;
  };
  if (!gst_is_initialized())
    gst_init(nullptr, nullptr);
  static const char* kElements[] = {
      "webrtcbin", "nicesrc",      "nicesink",      "dtlssrtpenc", "dtlssrtpdec", "srtpenc",
      "sctpenc",   "rtpbin",       "appsrc",        "capsfilter",  "h264parse",   "rtph264pay",
      "rtpvp8pay", "audioconvert", "audioresample", "opusenc",     "rtpopuspay",  "fakesink"};
  for (const char* name : kElements) {
    if (!FactoryHas(name)) {
      set_error(std::string("missing engine element ") + name);
      return nullptr;
    }
  }
  Thread* thread = signaling_thread ? signaling_thread : Thread::Current();
  if (!thread)
    thread = Thread::WrapCurrent();
  if (!thread) {
    set_error("no signaling thread");
    return nullptr;
  }
  if (audio_device_module && audio_device_module->Init() != 0) {
    set_error("audio device module failed to initialize");
    return nullptr;
  }
  set_error("");
  return std::make_shared<PeerConnectionFactoryImpl>(
      thread, std::move(audio_device_module), std::move(video_encoder_factory),
      std::move(video_decoder_factory), std::move(options));
}

std::string PeerConnectionFactory::LastError() {
  MutexLock lock(&g_error_mutex);
  return g_last_error;
}

}  // namespace rtc
