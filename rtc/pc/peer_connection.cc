#include "rtc/pc/peer_connection.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <map>
#include <random>

#include "rtc/base/thread.h"
#include "rtc/pc/engine_util.h"
#include "rtc/pc/pc_log.h"
#include "rtc/pc/session_description_engine.h"
#include "rtc/pc/stats_conversion.h"

namespace rtc {
namespace {

GstWebRTCSDPType ToGstSdpType(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::kPrAnswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::kAnswer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::kRollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SignalingState FromGstSignaling(int s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignalingState::kStable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignalingState::kClosed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignalingState::kHaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignalingState::kHaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignalingState::kHaveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignalingState::kHaveRemotePrAnswer;
    default:
      return SignalingState::kStable;
  }
}

// A random ssrc other than `other`.
uint32_t RandomSsrc(uint32_t other = 0) {
  std::random_device rd;
  std::mt19937 gen(rd());
  uint32_t ssrc;
  do {
    ssrc = gen() | 1u;
  } while (ssrc == other);
  return ssrc;
}

// The engine's voice processing set as `options` ask: what is not asked for
// is off. Null when the element is missing.
GstElementPtr MakeAudioProcessing(const AudioOptions& options) {
  GstElementPtr dsp = MakeElement("webrtcdsp");
  if (!dsp)
    return dsp;
  g_object_set(dsp.get(), "echo-cancel", options.echo_cancellation.value_or(false), "gain-control",
               options.auto_gain_control.value_or(false), "noise-suppression",
               options.noise_suppression.value_or(false), "high-pass-filter",
               options.highpass_filter.value_or(false), "voice-detection", FALSE, nullptr);
  return dsp;
}

IceConnectionState FromGstIce(int s) {
  static const IceConnectionState kMap[] = {
      IceConnectionState::kIceConnectionNew,       IceConnectionState::kIceConnectionChecking,
      IceConnectionState::kIceConnectionConnected, IceConnectionState::kIceConnectionCompleted,
      IceConnectionState::kIceConnectionFailed,    IceConnectionState::kIceConnectionDisconnected,
      IceConnectionState::kIceConnectionClosed};
  return s >= 0 && s <= 6 ? kMap[s] : IceConnectionState::kIceConnectionNew;
}

}  // namespace

PeerConnectionImpl::PeerConnectionImpl(Thread* thread,
                                       std::shared_ptr<VideoEncoderFactory> encoders,
                                       std::vector<SdpVideoFormat> video_formats,
                                       PeerConnectionFactory::Options options,
                                       RTCConfiguration config,
                                       PeerConnectionObserver* observer)
    : guard_(std::make_shared<Guard>(thread)),
      encoders_(std::move(encoders)),
      video_formats_(std::move(video_formats)),
      options_(std::move(options)),
      config_(std::move(config)),
      audio_ssrc_(RandomSsrc()),
      video_ssrc_(RandomSsrc(audio_ssrc_)),
      feedback_(std::make_shared<RtcpFeedback>(std::vector<uint32_t>{audio_ssrc_, video_ssrc_})),
      observer_(observer) {
  guard_->pc = this;
}

bool PeerConnectionImpl::Init(const EngineIceServers& ice, std::string* error) {
  RTC_DCHECK_RUN_ON(&sequence_);
  pipeline_ = GstElementPtr(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  webrtc_ = MakeElement("webrtcbin", "webrtc");
  if (!pipeline_ || !webrtc_ || !gst_bin_add(GST_BIN(pipeline_.get()), webrtc_.get())) {
    *error = "webrtcbin could not be made";
    return false;
  }
  GstElement* webrtc = webrtc_.get();
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  if (!ice.stun_server.empty())
    g_object_set(webrtc, "stun-server", ice.stun_server.c_str(), nullptr);
  for (const std::string& turn : ice.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) {
      *error = "TURN server refused by the engine";
      return false;
    }
  }
  if (ice.ignored_stun_servers > 0)
    PcLog("Warning: only the first STUN server is used; " +
          std::to_string(ice.ignored_stun_servers) + " ignored");
  if (!ConfigureIceAgent(webrtc, options_.local_addresses)) {
    *error = "local ICE address refused";
    return false;
  }
  if (config_.type == IceTransportsType::kRelay)
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");

  GstBusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
  gst_bus_set_sync_handler(bus.get(), &PeerConnectionImpl::OnBusMessage, nullptr, nullptr);

  Connect("on-ice-candidate", G_CALLBACK(OnIceCandidateSignal));
  Connect("notify::connection-state", G_CALLBACK(OnStateSignal));
  Connect("notify::ice-connection-state", G_CALLBACK(OnStateSignal));
  Connect("notify::ice-gathering-state", G_CALLBACK(OnStateSignal));
  Connect("notify::signaling-state", G_CALLBACK(OnStateSignal));
  Connect("on-negotiation-needed", G_CALLBACK(OnNegotiationNeededSignal));
  Connect("on-data-channel", G_CALLBACK(OnDataChannelSignal));
  Connect("pad-added", G_CALLBACK(OnPadAddedSignal));
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "the engine did not start";
    return false;
  }
  return true;
}

RTCError PeerConnectionImpl::AddTrack(std::shared_ptr<MediaStreamTrack> track,
                                      const std::vector<std::string>& stream_ids) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (closed_)
    return RTCError(RTCErrorType::INVALID_STATE, "closed");
  if (!track)
    return RTCError(RTCErrorType::INVALID_PARAMETER, "no track");
  const std::string msid = stream_ids.empty() ? "stream_id" : stream_ids[0];
  if (track->kind() == MediaStreamTrack::kAudioKind) {
    if (audio_sender_)
      return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, "one audio track only");
    auto audio = std::static_pointer_cast<AudioTrack>(track);
    return AddAudio(audio, msid);
  }
  if (track->kind() == MediaStreamTrack::kVideoKind) {
    if (video_sender_)
      return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, "one video track only");
    auto video = std::static_pointer_cast<VideoTrack>(track);
    return AddVideo(video, msid);
  }
  return RTCError(RTCErrorType::INVALID_PARAMETER, "unknown track kind");
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnectionImpl::GetTransceivers() const {
  RTC_DCHECK_RUN_ON(&sequence_);
  return {transceivers_.begin(), transceivers_.end()};
}

std::shared_ptr<DataChannel> PeerConnectionImpl::CreateDataChannel(const std::string& label,
                                                                   const DataChannelInit* init) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (closed_)
    return nullptr;
  DataChannelInit config = init ? *init : DataChannelInit();
  GstStructurePtr options(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, config.ordered,
                                            "negotiated", G_TYPE_BOOLEAN, config.negotiated,
                                            nullptr));
  if (config.maxRetransmitTime >= 0)
    gst_structure_set(options.get(), "max-packet-lifetime", G_TYPE_INT, config.maxRetransmitTime,
                      nullptr);
  if (config.maxRetransmits >= 0)
    gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, config.maxRetransmits, nullptr);
  if (!config.protocol.empty())
    gst_structure_set(options.get(), "protocol", G_TYPE_STRING, config.protocol.c_str(), nullptr);
  if (config.id >= 0)
    gst_structure_set(options.get(), "id", G_TYPE_INT, config.id, nullptr);
  GstObjectPtr<GstWebRTCDataChannel> channel;
  g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options.get(),
                        channel.Receive());
  if (!channel)
    return nullptr;
  auto wrapper = std::make_shared<DataChannelImpl>(guard_, std::move(channel));
  wrapper->Connect();
  channels_.push_back(wrapper);
  return wrapper;
}

void PeerConnectionImpl::CreateOffer(CreateSessionDescriptionObserver* observer) {
  RTC_DCHECK_RUN_ON(&sequence_);
  CreateDescription(observer, SdpType::kOffer);
}

void PeerConnectionImpl::CreateAnswer(CreateSessionDescriptionObserver* observer) {
  RTC_DCHECK_RUN_ON(&sequence_);
  CreateDescription(observer, SdpType::kAnswer);
}

void PeerConnectionImpl::SetLocalDescription(SetSessionDescriptionObserver* observer,
                                             std::unique_ptr<SessionDescription> desc) {
  RTC_DCHECK_RUN_ON(&sequence_);
  SetDescription(observer, std::move(desc), true);
}

void PeerConnectionImpl::SetRemoteDescription(SetSessionDescriptionObserver* observer,
                                              std::unique_ptr<SessionDescription> desc) {
  RTC_DCHECK_RUN_ON(&sequence_);
  SetDescription(observer, std::move(desc), false);
}

bool PeerConnectionImpl::AddIceCandidate(const IceCandidate* candidate) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (closed_ || !candidate || !remote_desc_)
    return false;
  std::string line;
  candidate->ToString(&line);
  SdpParseError error;
  if (!ParseCandidateLine(line, &error))
    return false;
  const std::vector<SdpMediaSection>& sections = remote_sections_;
  int index = -1;
  if (!candidate->sdp_mid().empty()) {
    for (size_t i = 0; i < sections.size(); ++i)
      if (sections[i].mid == candidate->sdp_mid())
        index = static_cast<int>(i);
  }
  if (index < 0)
    index = candidate->sdp_mline_index();
  if (index < 0 || index >= static_cast<int>(sections.size()))
    return false;
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", static_cast<guint>(index),
                        line.c_str());
  return true;
}

RTCError PeerConnectionImpl::SetBitrate(const BitrateSettings& settings) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (closed_)
    return RTCError(RTCErrorType::INVALID_STATE, "closed");
  pending_bitrate_ = settings;
  if (video_sender_ && !video_sender_->SetBitrate(settings))
    return RTCError(RTCErrorType::INVALID_RANGE, "inconsistent bitrate limits");
  if (!video_sender_) {
    RateController check(options_.bitrate);
    if (!check.SetClientBitrate(settings))
      return RTCError(RTCErrorType::INVALID_RANGE, "inconsistent bitrate limits");
  }
  return RTCError::OK();
}

void PeerConnectionImpl::GetStats(RTCStatsCollectorCallback* callback) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (closed_ || !callback)
    return;
  struct Ctx {
    GuardRef guard;
    RTCStatsCollectorCallback* callback;
    std::map<uint32_t, std::string> kinds;
  };
  GstPromisePtr promise(gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        std::shared_ptr<RTCStatsReport> report;
        if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
          report = ConvertStats(gst_promise_get_reply(p), ctx->kinds);
        else
          report = ConvertStats(nullptr, ctx->kinds);
        auto guard = ctx->guard;
        auto* cb = ctx->callback;
        PostGuarded(RTC_FROM_HERE, guard, [guard, cb, report] {
          RTC_DCHECK_RUN_ON(&guard->pc->sequence_);
          guard->pc->AddOwnStats(report.get());
          cb->OnStatsDelivered(report);
        });
      },
      new Ctx{guard_, callback, {{audio_ssrc_, "audio"}, {video_ssrc_, "video"}}},
      &DeleteBoxedNotify<Ctx>));
  g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise.get());
}

VideoSenderCounters PeerConnectionImpl::GetVideoSenderCounters() const {
  RTC_DCHECK_RUN_ON(&sequence_);
  return video_sender_ ? video_sender_->counters() : VideoSenderCounters();
}

void PeerConnectionImpl::Close() {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (closed_)
    return;
  closed_ = true;
  guard_->closed.store(true);
  if (video_sender_)
    video_sender_->Stop();
  if (audio_sender_)
    audio_sender_->Stop();
  for (auto& channel : channels_)
    channel->MarkClosed();
  for (gulong h : handlers_)
    g_signal_handler_disconnect(webrtc_.get(), h);
  handlers_.clear();
  feedback_->Detach();
  if (pipeline_)
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  webrtc_.reset();
  pipeline_.reset();
  video_sender_.reset();
  audio_sender_.reset();
  PeerConnectionObserver* observer = observer_;
  observer_ = nullptr;
  if (observer) {
    if (signaling_state_ != SignalingState::kClosed) {
      signaling_state_ = SignalingState::kClosed;
      observer->OnSignalingChange(signaling_state_);
    }
    if (ice_state_ != IceConnectionState::kIceConnectionClosed) {
      ice_state_ = IceConnectionState::kIceConnectionClosed;
      observer->OnIceConnectionChange(ice_state_);
    }
    if (connection_state_ != PeerConnectionState::kClosed) {
      connection_state_ = PeerConnectionState::kClosed;
      observer->OnConnectionChange(connection_state_);
    }
  }
  signaling_state_ = SignalingState::kClosed;
  connection_state_ = PeerConnectionState::kClosed;
  ice_state_ = IceConnectionState::kIceConnectionClosed;
}

void PeerConnectionImpl::AddOwnStats(RTCStatsReport* report) {
  const int64_t ts = report->timestamp_us();
  for (auto& t : transceivers_) {
    if (t->media_type() == MediaType::MEDIA_TYPE_AUDIO) {
      RTCStats source("RTCAudioSource_1", "media-source", ts);
      source.members()["kind"] = "audio";
      source.members()["trackIdentifier"] = audio_track_id_;
      report->Add(std::move(source));
    }
  }
  // Receiver reports of our streams, from every report block received.
  for (const auto& [ssrc, kind] :
       std::map<uint32_t, std::string>{{audio_ssrc_, "audio"}, {video_ssrc_, "video"}}) {
    auto rr = feedback_->Get(ssrc);
    if (!rr)
      continue;
    const std::string kind_name = kind == "audio" ? "Audio" : "Video";
    const std::string id = "RTCRemoteInboundRtp" + kind_name + "Stream_" + std::to_string(ssrc);
    RTCStats* stats = report->GetMutable(id);
    if (!stats)
      stats = &report->Add(RTCStats(id, "remote-inbound-rtp", rr->received_us));
    Json::Value& m = stats->members();
    m["ssrc"] = static_cast<Json::UInt>(ssrc);
    m["kind"] = kind;
    m["mediaType"] = kind;
    m["fractionLost"] = rr->fraction_lost;
    m["packetsLost"] = static_cast<Json::Int64>(rr->packets_lost);
    m["jitter"] = rr->jitter / (kind == "audio" ? 48000.0 : 90000.0);
    if (rr->rtt_ms >= 0)
      m["roundTripTime"] = rr->rtt_ms / 1000.0;
    else
      m.removeMember("roundTripTime");
    m["localId"] = "RTCOutboundRTP" + kind_name + "Stream_" + std::to_string(ssrc);
    if (RTCStats* out = report->GetMutable(m["localId"].asString()))
      out->members()["remoteId"] = id;
  }
  if (!video_sender_)
    return;
  const VideoSenderCounters c = video_sender_->counters();
  const std::string ssrc = std::to_string(video_ssrc_);
  const std::string out_id = "RTCOutboundRTPVideoStream_" + ssrc;
  RTCStats* out = report->GetMutable(out_id);
  if (!out) {
    RTCStats fresh(out_id, "outbound-rtp", ts);
    fresh.members()["ssrc"] = static_cast<Json::UInt>(video_ssrc_);
    fresh.members()["packetsSent"] = 0;
    fresh.members()["bytesSent"] = 0;
    out = &report->Add(std::move(fresh));
  }
  Json::Value& m = out->members();
  m["kind"] = "video";
  m["mediaType"] = "video";
  m["framesEncoded"] = static_cast<Json::UInt64>(c.frames_encoded);
  m["keyFramesEncoded"] = static_cast<Json::UInt64>(c.key_frames_encoded);
  m["totalEncodeTime"] = c.total_encode_time_s;
  m["totalEncodedBytesTarget"] = 0;
  // Packets leave as soon as they are made: there is no pacer.
  m["totalPacketSendDelay"] = c.total_packet_send_delay_s;
  m["qualityLimitationReason"] = c.quality_limitation_reason;
  m["qualityLimitationResolutionChanges"] = c.resolution_changes;
  m["encoderImplementation"] = c.encoder_implementation;
  m["frameWidth"] = c.frame_width;
  m["frameHeight"] = c.frame_height;
  m["framesPerSecond"] = c.frames_per_second;
  m["targetBitrate"] = c.target_bitrate_bps;
  m["mediaSourceId"] = "RTCVideoSource_2";
  m["trackId"] = "RTCMediaStreamTrack_sender_2";
  RTCStats source("RTCVideoSource_2", "media-source", ts);
  source.members()["kind"] = "video";
  source.members()["trackIdentifier"] = video_sender_->track()->id();
  source.members()["framesPerSecond"] = c.frames_per_second;
  source.members()["frames"] = static_cast<Json::UInt64>(c.frames_in);
  source.members()["width"] = c.frame_width;
  source.members()["height"] = c.frame_height;
  report->Add(std::move(source));
  RTCStats track("RTCMediaStreamTrack_sender_2", "track", ts);
  track.members()["kind"] = "video";
  track.members()["trackIdentifier"] = video_sender_->track()->id();
  track.members()["mediaSourceId"] = "RTCVideoSource_2";
  track.members()["remoteSource"] = false;
  track.members()["frameWidth"] = c.frame_width;
  track.members()["frameHeight"] = c.frame_height;
  track.members()["framesSent"] = static_cast<Json::UInt64>(c.frames_encoded);
  report->Add(std::move(track));
}

void PeerConnectionImpl::Connect(const char* signal, GCallback callback) {
  handlers_.push_back(ConnectBoxed(webrtc_.get(), signal, callback, guard_));
}

RTCError PeerConnectionImpl::AddAudio(const std::shared_ptr<AudioTrack>& track,
                                      const std::string& msid) {
  GstElementPtr src = MakeElement("appsrc");
  GstElementPtr convert = MakeElement("audioconvert");
  GstElementPtr resample = MakeElement("audioresample");
  GstElementPtr enc = MakeElement("opusenc");
  GstElementPtr pay = MakeElement("rtpopuspay");
  GstElementPtr filter = MakeElement("capsfilter");
  std::vector<GstElement*> chain = {src.get(), convert.get(), resample.get()};
  GstElementPtr processing_caps, processing;
  if (const AudioOptions& options = track->GetSource()->options(); options.any()) {
    processing_caps = MakeElement("capsfilter");
    processing = MakeAudioProcessing(options);
    if (processing_caps && processing) {
      GstCapsPtr caps(gst_caps_from_string(
          "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2"));
      g_object_set(processing_caps.get(), "caps", caps.get(), nullptr);
      chain.push_back(processing_caps.get());
      chain.push_back(processing.get());
    } else {
      PcLog("Warning: audio processing (webrtcdsp) is missing; the audio is sent unprocessed");
    }
  }
  chain.insert(chain.end(), {enc.get(), pay.get(), filter.get()});
  if (std::find(chain.begin(), chain.end(), nullptr) != chain.end())
    return RTCError(RTCErrorType::INTERNAL_ERROR, "audio elements missing");
  GstCapsPtr pcm(
      gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2"));
  g_object_set(src.get(), "caps", pcm.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
               "do-timestamp", TRUE, "block", FALSE, "max-bytes",
               static_cast<guint64>(48000 * 4 / 2), nullptr);
  gst_util_set_object_arg(G_OBJECT(src.get()), "leaky-type", "downstream");
  g_object_set(pay.get(), "pt", 111u, "ssrc", audio_ssrc_, "mtu", static_cast<guint>(options_.mtu),
               nullptr);
  GstCapsPtr rtp(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
      "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, 111, "encoding-params", G_TYPE_STRING,
      "2", "ssrc", G_TYPE_UINT, audio_ssrc_, nullptr));
  g_object_set(filter.get(), "caps", rtp.get(), nullptr);
  for (GstElement* e : chain)
    gst_bin_add(GST_BIN(pipeline_.get()), e);
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (!gst_element_link(chain[i], chain[i + 1]))
      return RTCError(RTCErrorType::INTERNAL_ERROR, "audio branch not linked");
  GstObjectPtr<GstWebRTCRTPTransceiver> trans;
  int mline = -1;
  if (!LinkToWebrtc(filter.get(), msid, &trans, &mline))
    return RTCError(RTCErrorType::INTERNAL_ERROR, "audio pad refused");
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    gst_element_sync_state_with_parent(*it);
  audio_sender_ = std::make_unique<AudioSender>(std::move(src), track);
  audio_track_id_ = track->id();
  auto sender = std::make_shared<RtpSenderImpl>(MediaType::MEDIA_TYPE_AUDIO, track);
  transceivers_.push_back(std::make_shared<RtpTransceiverImpl>(
      MediaType::MEDIA_TYPE_AUDIO, std::move(trans), filter.get(), std::vector<OfferedCodec>{},
      audio_ssrc_, sender, mline));
  return RTCError::OK();
}

RTCError PeerConnectionImpl::AddVideo(const std::shared_ptr<VideoTrack>& track,
                                      const std::string& msid) {
  std::vector<OfferedCodec> codecs;
  int pt = 96;
  for (const SdpVideoFormat& f : video_formats_) {
    codecs.push_back({f, pt});
    pt += 2;  // leave room for a retransmission type
  }
  if (codecs.empty())
    return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, "no video codec to offer");
  GstElementPtr placeholder = MakeElement("capsfilter");
  if (!placeholder)
    return RTCError(RTCErrorType::INTERNAL_ERROR, "video elements missing");
  GstCapsPtr caps(VideoCapsFor(codecs, video_ssrc_));
  g_object_set(placeholder.get(), "caps", caps.get(), nullptr);
  gst_bin_add(GST_BIN(pipeline_.get()), placeholder.get());
  GstObjectPtr<GstWebRTCRTPTransceiver> trans;
  int mline = -1;
  if (!LinkToWebrtc(placeholder.get(), msid, &trans, &mline))
    return RTCError(RTCErrorType::INTERNAL_ERROR, "video pad refused");
  // Retransmissions for the viewer's NACKs: the engine adds an RTX payload
  // type to the offer and answers NACKs from its send history.
  g_object_set(trans.get(), "codec-preferences", caps.get(), "do-nack", TRUE, nullptr);
  gst_element_sync_state_with_parent(placeholder.get());
  video_sender_ =
      std::make_unique<VideoSender>(pipeline_.get(), placeholder.get(), video_ssrc_, options_.mtu,
                                    encoders_, options_.bitrate, track, feedback_);
  video_sender_->SetCpuAdaptation(config_.cpu_adaptation());
  if (pending_bitrate_)
    video_sender_->SetBitrate(*pending_bitrate_);
  auto sender = std::make_shared<RtpSenderImpl>(MediaType::MEDIA_TYPE_VIDEO, track);
  sender->set_video_sender(video_sender_.get());
  video_transceiver_ =
      std::make_shared<RtpTransceiverImpl>(MediaType::MEDIA_TYPE_VIDEO, std::move(trans),
                                           placeholder.get(), codecs, video_ssrc_, sender, mline);
  transceivers_.push_back(video_transceiver_);
  return RTCError::OK();
}

bool PeerConnectionImpl::LinkToWebrtc(GstElement* upstream,
                                      const std::string& msid,
                                      GstObjectPtr<GstWebRTCRTPTransceiver>* trans,
                                      int* mline) {
  GstPadPtr sink(gst_element_request_pad_simple(webrtc_.get(), "sink_%u"));
  if (!sink)
    return false;
  g_object_set(sink.get(), "msid", msid.c_str(), nullptr);
  GstPadPtr src(gst_element_get_static_pad(upstream, "src"));
  const bool ok = src && gst_pad_link(src.get(), sink.get()) == GST_PAD_LINK_OK;
  g_object_get(sink.get(), "transceiver", trans->Receive(), nullptr);
  guint index = 0;
  GCharPtr name(gst_pad_get_name(sink.get()));
  if (name && sscanf(name.get(), "sink_%u", &index) == 1)
    *mline = static_cast<int>(index);
  return ok && *trans;
}

void PeerConnectionImpl::CreateDescription(CreateSessionDescriptionObserver* observer,
                                           SdpType type) {
  if (closed_ || !observer)
    return;
  struct Ctx {
    GuardRef guard;
    CreateSessionDescriptionObserver* observer;
    SdpType type;
  };
  GstPromisePtr promise(gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        std::string sdp;
        std::string error = "no reply";
        if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
          const GstStructure* reply = gst_promise_get_reply(p);
          error = GErrorText(reply);
          GstSessionDescriptionPtr desc;
          const char* field = ctx->type == SdpType::kOffer ? "offer" : "answer";
          if (error.empty() && reply &&
              gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, desc.Receive(),
                                nullptr) &&
              desc) {
            GCharPtr text(gst_sdp_message_as_text(desc->sdp));
            sdp = text ? text.get() : "";
          } else if (error.empty()) {
            error = "no description in the reply";
          }
        }
        auto* observer = ctx->observer;
        SdpType type = ctx->type;
        PostGuarded(RTC_FROM_HERE, ctx->guard, [observer, type, sdp, error] {
          if (sdp.empty())
            observer->OnFailure(RTCError(RTCErrorType::INTERNAL_ERROR, error));
          else
            observer->OnSuccess(std::make_unique<SessionDescription>(type, sdp));
        });
      },
      new Ctx{guard_, observer, type}, &DeleteBoxedNotify<Ctx>));
  g_signal_emit_by_name(webrtc_.get(), type == SdpType::kOffer ? "create-offer" : "create-answer",
                        nullptr, promise.get());
}

void PeerConnectionImpl::SetDescription(SetSessionDescriptionObserver* observer,
                                        std::unique_ptr<SessionDescription> desc,
                                        bool local) {
  auto fail = [&](RTCErrorType type, const std::string& message) {
    if (observer)
      PostGuarded(RTC_FROM_HERE, guard_,
                  [observer, type, message] { observer->OnFailure(RTCError(type, message)); });
  };
  if (closed_)
    return;
  if (!desc)
    return fail(RTCErrorType::INVALID_PARAMETER, "no description");
  SdpParseError parse_error;
  if (!CreateSessionDescription(desc->GetType(), desc->sdp(), &parse_error))
    return fail(RTCErrorType::SYNTAX_ERROR, parse_error.description);
  if (desc->GetType() == SdpType::kRollback)
    return fail(RTCErrorType::UNSUPPORTED_OPERATION, "rollback is not supported");
  GstSdpMessagePtr sdp;
  gst_sdp_message_new(sdp.Receive());
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(desc->sdp().data()),
                                   desc->sdp().size(), sdp.get()) != GST_SDP_OK)
    return fail(RTCErrorType::SYNTAX_ERROR, "unparsable session description");
  std::vector<SdpMediaSection> sections = MediaSectionsOf(sdp.get());
  // The engine's description takes the message over.
  GstSessionDescriptionPtr gdesc(
      gst_webrtc_session_description_new(ToGstSdpType(desc->GetType()), sdp.release()));
  std::shared_ptr<SessionDescription> shared(std::move(desc));
  // Candidates may follow at once; the engine applies them after this description.
  if (local) {
    local_desc_ = shared;
    local_sections_ = sections;
  } else {
    remote_desc_ = shared;
    remote_sections_ = sections;
  }
  struct Ctx {
    GuardRef guard;
    SetSessionDescriptionObserver* observer;
    std::shared_ptr<SessionDescription> desc;
    std::vector<SdpMediaSection> sections;
    bool local;
  };
  GstPromisePtr promise(gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        std::string error = "no reply";
        if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
          error = GErrorText(gst_promise_get_reply(p));
        auto guard = ctx->guard;
        auto* observer = ctx->observer;
        auto desc = ctx->desc;
        auto sections = ctx->sections;
        bool local = ctx->local;
        PostGuarded(RTC_FROM_HERE, guard, [guard, observer, desc, sections, local, error] {
          RTC_DCHECK_RUN_ON(&guard->pc->sequence_);
          if (error.empty())
            guard->pc->OnDescriptionApplied(desc, sections, local);
          else
            PcLog(std::string("Warning: ") + (local ? "local" : "remote") +
                  " description refused: " + error);
          if (!observer)
            return;
          if (error.empty())
            observer->OnSuccess();
          else
            observer->OnFailure(RTCError(RTCErrorType::INVALID_PARAMETER, error));
        });
      },
      new Ctx{guard_, observer, shared, std::move(sections), local}, &DeleteBoxedNotify<Ctx>));
  g_signal_emit_by_name(webrtc_.get(), local ? "set-local-description" : "set-remote-description",
                        gdesc.get(), promise.get());
}

void PeerConnectionImpl::OnDescriptionApplied(const std::shared_ptr<SessionDescription>& desc,
                                              const std::vector<SdpMediaSection>& sections,
                                              bool local) {
  feedback_->Attach(webrtc_.get());
  for (auto& t : transceivers_)
    if (t->mline() >= 0 && t->mline() < static_cast<int>(sections.size()))
      t->set_mid(sections[t->mline()].mid);
  if (local)
    return;
  remote_desc_ = desc;
  remote_sections_ = sections;
  if (desc->GetType() != SdpType::kAnswer || !video_sender_ || !video_transceiver_)
    return;
  const int m = video_transceiver_->mline();
  if (m < 0 || m >= static_cast<int>(sections.size()) || sections[m].media != "video")
    return;
  for (int pt : sections[m].payload_types) {
    for (const OfferedCodec& c : video_transceiver_->offered()) {
      if (c.payload_type == pt) {
        if (!video_sender_->Start(c.format, pt, sections[m].bandwidth_as_kbps))
          PcLog("Error: video sender did not start for " + c.format.name);
        return;
      }
    }
  }
  PcLog("Warning: the answer accepts none of the offered video codecs");
}

std::string PeerConnectionImpl::MidOfLine(int mline) const {
  if (!local_desc_)
    return "";
  const std::vector<SdpMediaSection>& sections = local_sections_;
  return mline >= 0 && mline < static_cast<int>(sections.size()) ? sections[mline].mid : "";
}

void PeerConnectionImpl::ReadStates() {
  if (!webrtc_)
    return;
  GstWebRTCPeerConnectionState conn;
  GstWebRTCICEConnectionState ice;
  GstWebRTCICEGatheringState gathering;
  GstWebRTCSignalingState signaling;
  g_object_get(webrtc_.get(), "connection-state", &conn, "ice-connection-state", &ice,
               "ice-gathering-state", &gathering, "signaling-state", &signaling, nullptr);
  auto s = FromGstSignaling(signaling);
  if (s != signaling_state_) {
    signaling_state_ = s;
    if (observer_)
      observer_->OnSignalingChange(s);
  }
  if (closed_)
    return;
  auto g = static_cast<IceGatheringState>(std::clamp(static_cast<int>(gathering), 0, 2));
  if (g != gathering_state_) {
    gathering_state_ = g;
    if (observer_)
      observer_->OnIceGatheringChange(g);
  }
  if (closed_)
    return;
  auto i = FromGstIce(ice);
  if (i != ice_state_) {
    ice_state_ = i;
    if (observer_)
      observer_->OnIceConnectionChange(i);
  }
  if (closed_)
    return;
  auto c = static_cast<PeerConnectionState>(std::clamp(static_cast<int>(conn), 0, 5));
  if (c == PeerConnectionState::kConnected) {
    if (!liveness_started_) {
      liveness_started_ = true;
      ScheduleLivenessCheck();
    }
    if (viewer_silent_)
      c = PeerConnectionState::kDisconnected;
  }
  if (c != connection_state_) {
    connection_state_ = c;
    if (observer_)
      observer_->OnConnectionChange(c);
  }
}

void PeerConnectionImpl::ScheduleLivenessCheck() {
  GuardRef guard = guard_;
  guard_->thread->PostDelayedTask(RTC_FROM_HERE, 1000, [guard] {
    if (guard->closed.load())
      return;
    std::shared_ptr<PeerConnectionImpl> keep = guard->self.lock();
    RTC_DCHECK_RUN_ON(&guard->pc->sequence_);
    guard->pc->CheckLiveness();
    if (guard->closed.load())
      return;
    guard->pc->ScheduleLivenessCheck();
  });
}

void PeerConnectionImpl::CheckLiveness() {
  const int64_t last = feedback_->last_rtcp_us();
  const bool silent = last > 0 && TimeMicros() - last > kSilenceUs;
  if (silent == viewer_silent_)
    return;
  viewer_silent_ = silent;
  PcLog(silent ? "Warning: no receiver report from the viewer for " +
                     std::to_string(kSilenceUs / 1000) + " ms: disconnected"
               : std::string("Info: receiver reports from the viewer again"));
  ReadStates();
}

GstBusSyncReply PeerConnectionImpl::OnBusMessage(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GErrorPtr error;
    gst_message_parse_error(message, error.Receive(), nullptr);
    PcLog(std::string("Error: engine: ") + vesk::platform::GErrorMessage(error, "?") + " (" +
          GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ")");
  }
  gst_message_unref(message);  // a dropped message is the handler's to free
  return GST_BUS_DROP;         // nobody pops the bus: keep it empty
}

void PeerConnectionImpl::OnIceCandidateSignal(GstElement*,
                                              guint mline,
                                              gchar* candidate,
                                              gpointer data) {
  const GuardRef& guard = *static_cast<GuardRef*>(data);
  std::string line = candidate ? candidate : "";
  PostGuarded(RTC_FROM_HERE, guard, [guard, mline, line] {
    PeerConnectionImpl* pc = guard->pc;
    RTC_DCHECK_RUN_ON(&pc->sequence_);
    SdpParseError error;
    auto parsed = ParseCandidateLine(line, &error);
    Candidate c = parsed ? *parsed : Candidate();
    IceCandidate ice(pc->MidOfLine(static_cast<int>(mline)), static_cast<int>(mline), line, c);
    if (pc->observer_)
      pc->observer_->OnIceCandidate(&ice);
  });
}

void PeerConnectionImpl::OnStateSignal(GObject*, GParamSpec*, gpointer data) {
  const GuardRef& guard = *static_cast<GuardRef*>(data);
  PostGuarded(RTC_FROM_HERE, guard, [guard] {
    RTC_DCHECK_RUN_ON(&guard->pc->sequence_);
    guard->pc->ReadStates();
  });
}

void PeerConnectionImpl::OnNegotiationNeededSignal(GstElement*, gpointer data) {
  const GuardRef& guard = *static_cast<GuardRef*>(data);
  PostGuarded(RTC_FROM_HERE, guard, [guard] {
    RTC_DCHECK_RUN_ON(&guard->pc->sequence_);
    if (guard->pc->observer_)
      guard->pc->observer_->OnRenegotiationNeeded();
  });
}

void PeerConnectionImpl::OnDataChannelSignal(GstElement*,
                                             GstWebRTCDataChannel* channel,
                                             gpointer data) {
  const GuardRef& guard = *static_cast<GuardRef*>(data);
  if (guard->closed.load() || !channel)
    return;
  auto wrapper = std::make_shared<DataChannelImpl>(guard, RefObject(channel));
  // Listen at once; messages that arrive before the observer registers are
  // kept and handed over when it does.
  wrapper->Connect();
  PostGuarded(RTC_FROM_HERE, guard, [guard, wrapper] {
    RTC_DCHECK_RUN_ON(&guard->pc->sequence_);
    guard->pc->channels_.push_back(wrapper);
    if (guard->pc->observer_)
      guard->pc->observer_->OnDataChannel(wrapper);
  });
}

void PeerConnectionImpl::OnPadAddedSignal(GstElement* webrtc, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
    return;
  // The viewer's media is not played: sink it so the stream does not stall.
  GstElementPtr sink = MakeElement("fakesink");
  GstObjectPtr<GstObject> parent(gst_element_get_parent(webrtc));
  if (!sink || !parent)
    return;
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(parent.get()), sink.get());
  gst_element_sync_state_with_parent(sink.get());
  GstPadPtr sinkpad(gst_element_get_static_pad(sink.get(), "sink"));
  gst_pad_link(pad, sinkpad.get());
  std::string kind = "video";
  if (GstCapsPtr caps{gst_pad_get_current_caps(pad)}) {
    const char* media = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "media");
    if (media)
      kind = media;
  }
  const GuardRef& guard = *static_cast<GuardRef*>(data);
  PostGuarded(RTC_FROM_HERE, guard, [guard, kind] {
    RTC_DCHECK_RUN_ON(&guard->pc->sequence_);
    auto track = std::make_shared<MediaStreamTrack>(kind, kind + "_remote");
    if (guard->pc->observer_)
      guard->pc->observer_->OnAddTrack(std::make_shared<RtpReceiverImpl>(track));
  });
}

const char* PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "kNew";
    case PeerConnectionState::kConnecting:
      return "kConnecting";
    case PeerConnectionState::kConnected:
      return "kConnected";
    case PeerConnectionState::kDisconnected:
      return "kDisconnected";
    case PeerConnectionState::kFailed:
      return "kFailed";
    case PeerConnectionState::kClosed:
      return "kClosed";
  }
  return "";
}

}  // namespace rtc
