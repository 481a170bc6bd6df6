#include "agent/conductor/conductor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>

#include "agent/conductor/conductor_client.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/conductor/game_link.h"
#include "agent/conductor/imw_for_conductor.h"
#include "agent/media/vesk_audio_device_module.h"
#include "agent/media/vesk_audio_source.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "common/src/encoder/hardware_encoder.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/game_key.h"
#include "common/src/logger.h"
#include "common/src/static_tables.h"
#include "common/src/stats/local_daemon_stats_reporter.h"
#include "common/src/stats/peer_connection_stats_reporter.h"
#include "common/src/viewer_requests.h"
#include "platform/base/tick.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"

namespace vesk {

namespace {

constexpr uint32_t kPacketLossLogIntervalMs = 300000;
constexpr int kWebPumpDelayMs = 8;
constexpr int kAppPumpDelayMs = 10;
constexpr int32_t kLogTypeStreamingEnded = 0;
constexpr int32_t kLogTypeStreamingStarted = 1;
constexpr int32_t kLogTypeDescriptionFailed = 2;
constexpr int32_t kLogTypeEncoder = 16;

// Viewer input that could not be handled, counted over every Conductor of
// the process (UI thread only).
int g_unhandled_messages = 0;

// Results of setting a description are not waited for; a refusal is logged
// so that it does not sit silently until the connection times out.
class LoggingSetObserver : public rtc::SetSessionDescriptionObserver {
 public:
  void OnSuccess() override {}
  void OnFailure(rtc::RTCError error) override {
    LOG_MAIN << "Warning: setting a session description failed: " << error.message();
  }
};
LoggingSetObserver g_set_observer;

bool HardwareEncodingWanted() {
  return Settings().enable_hardware_encoding || GetViewerRequests().hardware_encoding.load();
}

std::string EncoderLogLine(const char* operation, const rtc::VideoEncoder& encoder, bool value) {
  return std::string("[ENCODER] ") + operation + " - [" +
         encoder.GetEncoderInfo().implementation_name + "] " + (value ? "1" : "0");
}

}  // namespace

void FrameControl::OnMessage(rtc::Message*) {
  conductor_->PumpPass();
}

std::shared_ptr<Conductor> Conductor::Create(ConductorClient* client,
                                             IMWforConductor* main_window,
                                             GameLink* game_link) {
  return std::shared_ptr<Conductor>(new Conductor(client, main_window, game_link));
}

Conductor::Conductor(ConductorClient* client, IMWforConductor* main_window, GameLink* game_link)
    : client_(client),
      main_window_(main_window),
      game_link_(game_link),
      stats_callback_(std::make_unique<StatsCallback>()) {
  stats_callback_->AddReporter(std::make_unique<PeerConnectionStatsReporter>(this));
  if (Settings().local_debug_stats)
    stats_callback_->AddReporter(std::make_unique<LocalDaemonStatsReporter>());
  for (const KeyNameEntry& entry : KeyNameTable())
    key_names_.emplace(entry.name, entry.id);
}

Conductor::~Conductor() {
  Close();
  capture_info_ = nullptr;
  capture_info_mapping_.reset();
  msg_mutex_vg_.reset();
  msg_mutex_gv_.reset();
  message_map_.reset();
  stats_callback_.reset();
  msg_scratch_.clear();
}

void Conductor::set_entry_text(const std::string& entry_text) {
  const size_t length = std::min(entry_text.size(), sizeof(entry_text_) - 1);
  std::memcpy(entry_text_, entry_text.data(), length);
  entry_text_[length] = '\0';
}

bool Conductor::OpenCaptureInfo() {
  bool existed = false;
  auto mapping = platform::SharedMemory::Create(capture::CaptureInfoName(entry_text_),
                                                capture::kCaptureInfoSize, &existed);
  if (!mapping || mapping->size() < capture::kCaptureInfoSize)
    return false;
  AdoptCaptureInfo(std::move(mapping));
  return true;
}

void Conductor::AdoptCaptureInfo(std::unique_ptr<platform::SharedMemory> mapping) {
  capture_info_mapping_ = std::move(mapping);
  // The game may cut its block short at any time: whoever reads it then
  // reads zeros instead of ending the agent, and the block counts as lost.
  if (capture_info_mapping_)
    capture_info_mapping_->ProtectFromShrinking();
  capture_info_ = capture_info_mapping_
                      ? reinterpret_cast<capture::CaptureInfo*>(capture_info_mapping_->data())
                      : nullptr;
}

capture::CaptureInfo* Conductor::capture_info() const {
  return capture_info_mapping_ && capture_info_mapping_->lost() ? nullptr : capture_info_;
}

GlobalCode Conductor::CheckGameWindow() {
  return game_link_ ? game_link_->CheckGameWindow(this) : ERRORCODE_SUCCESS;
}

GlobalCode Conductor::InitRTC(const std::string& ice_servers) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (peer_connection_)
    return EINITRTC_ALREADY_CONNECTED;
  const GlobalCode window = CheckGameWindow();
  if (window != ERRORCODE_SUCCESS)
    return window;

  {
    rtc::MutexLock lock(&encoder_mutex_);
    encoder_.reset();
    encoder_reported_[0] = encoder_reported_[1] = false;
    packet_loss_count_ = 0;
    packet_loss_log_tick_ = 0;
  }
  pump_stop_ = false;
  pump_count_ = 0;

  thread_ = rtc::Thread::Create();
  pump_sequence_.Detach();  // the pump of this session runs on the new thread
  thread_->Start();
  audio_device_module_ = thread_->Invoke<std::shared_ptr<VeskAudioDeviceModule>>(
      RTC_FROM_HERE, [] { return VeskAudioDeviceModule::Create(); });

  const AgentSettings& settings = Settings();
  encoder_switches_ = MakeEncoderSwitches(settings, GetViewerRequests());
  h265_decoding_ = settings.enable_h265;

  auto decoder_factory = std::make_shared<ExternalDecoderFactory>(
      std::shared_ptr<rtc::VideoDecoderFactory>(rtc::CreateBuiltinVideoDecoderFactory()),
      h265_decoding_);
  auto encoder_factory = std::make_shared<ExternalEncoderFactory>(
      std::shared_ptr<rtc::VideoEncoderFactory>(rtc::CreateBuiltinVideoEncoderFactory()),
      encoder_switches_, this);
  peer_connection_factory_ = rtc::PeerConnectionFactory::Create(
      nullptr, audio_device_module_, encoder_factory, decoder_factory, factory_options_);
  if (!peer_connection_factory_) {
    LOG_MAIN << "Error: Failed to initialize PeerConnectionFactory";
    return EINITRTC_FACTORY_INIT_ERROR;
  }
  ui_thread_ = peer_connection_factory_->signaling_thread();

  rtc::RTCConfiguration config;
  config.sdp_semantics = rtc::SdpSemantics::kUnifiedPlan;
  config.enable_dtls_srtp = true;
  config.candidate_network_policy = rtc::CandidateNetworkPolicy::kCandidateNetworkPolicyLowCost;
  config.continual_gathering_policy = rtc::ContinualGatheringPolicy::GATHER_CONTINUALLY;
  if (!settings.cpu_adaptation.empty())
    config.set_cpu_adaptation(settings.cpu_adaptation == "true");
  if (!settings.prerenderer_smoothing.empty())
    config.set_prerenderer_smoothing(settings.prerenderer_smoothing == "true");

  std::string errors;
  if (!ParseIceServers(ice_servers, &config.servers, &errors)) {
    LOG_MAIN << "Error: Ice servers info parsing error\n" << errors;
    return EINITRTC_ICE_PARSING_ERROR;
  }

  rtc::RTCError error;
  peer_connection_ = peer_connection_factory_->CreatePeerConnection(config, this, &error);
  if (!peer_connection_) {
    LOG_MAIN << "Error: CreatePeerConnection failed";
    return EINITRTC_CONN_INIT_ERROR;
  }

  // Audio from the game's ring.
  const std::string capture_info_name = capture::CaptureInfoName(entry_text_);
  // The game's own sound: no echo to cancel; its level evened out.
  rtc::AudioOptions audio_options;
  audio_options.echo_cancellation = false;
  audio_options.auto_gain_control = true;
  audio_source_ = std::make_shared<VeskAudioSource>(capture_info_, audio_options);
  audio_source_->SetNames(capture_info_name, capture::AudioRingName(capture_info_name));
  audio_source_->SetStatus(ECSR_OK);
  audio_source_->CloseRing();
  audio_track_ = peer_connection_factory_->CreateAudioTrack("audio_label", audio_source_);
  peer_connection_->AddTrack(audio_track_, {"stream_id"});
  const bool audio_switch = GetViewerRequests().audio_track.load();
  audio_enabled_ = audio_switch;
  audio_track_->set_enabled(audio_switch && capture_info_ &&
                            capture::Load(capture_info_->audio_ready) != 0);

  // Video from the game's frame buffers.
  video_receiver_ = std::make_shared<VideoCaptureFrameReceiver>(capture_info_, capture_info_name);
  auto video_track = peer_connection_factory_->CreateVideoTrack("video_label", video_receiver_);
  rtc::RTCError added = peer_connection_->AddTrack(video_track, {"stream_id"});
  if (!added.ok())
    LOG_MAIN << "Warning: Failed to add video track to PeerConnection: " << added.message();

  // With hardware encoding wanted, H.264 comes first in the offer.
  if (encoder_switches_.hardware_wanted &&
      peer_connection_->GetConfiguration().sdp_semantics == rtc::SdpSemantics::kUnifiedPlan) {
    auto capabilities =
        peer_connection_factory_->GetRtpSenderCapabilities(rtc::MediaType::MEDIA_TYPE_VIDEO);
    std::stable_partition(
        capabilities.codecs.begin(), capabilities.codecs.end(),
        [](const rtc::RtpCodecCapability& codec) { return codec.name == "H264"; });
    for (auto& transceiver : peer_connection_->GetTransceivers())
      if (transceiver->media_type() == rtc::MediaType::MEDIA_TYPE_VIDEO)
        transceiver->SetCodecPreferences(capabilities.codecs);
  }

  // Our own channel; the viewer's messages may come on it too. The agent
  // sends on the channel the viewer announces.
  rtc::DataChannelInit init;
  own_data_channel_ = peer_connection_->CreateDataChannel("data_label", &init);
  if (own_data_channel_)
    own_data_channel_->RegisterObserver(this);
  else
    LOG_MAIN << "Warning: Failed to create the data channel data_label";
  return EINITRTC_OK;
}

void Conductor::Close() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  degradation_preference_ = -1;
  pump_stop_ = true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kPumpStopTimeoutMs);
  while (pump_count_.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_MAIN << "Warning: Conductor::Close: the frame pump did not stop within "
               << kPumpStopTimeoutMs << " ms";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  mutex_.Lock();
  if (thread_) {
    thread_->Stop();  // drops a pass still pending
    thread_.reset();
  }
  pump_count_ = 0;
  if (peer_connection_) {
    if (peer_connection_->signaling_state() != rtc::SignalingState::kClosed)
      peer_connection_->Close();
    peer_connection_.reset();
    if (main_window_)
      main_window_->OnStreamingEnded(this);
    if (client_)
      client_->SendSetLogData(kLogTypeStreamingEnded, room_.game_client_id_, room_.play_app_id_,
                              room_.room_id_, "");
    SendToGame(kGameMessageStreamingEnded);
    if (game_link_)
      game_link_->OnRoomClosed(this);  // nothing the viewer sent is typed any more
    if (GameTypeFromKey(room_.game_key_) == EGT_K1 && window_restored_) {
      window_restored_ = false;
      SendToGame(kGameMessageWindowRestored);
    }
  }
  for (auto* channel : {&data_channel_, &own_data_channel_}) {
    if (*channel) {
      (*channel)->UnregisterObserver();
      (*channel)->Close();
      channel->reset();
    }
  }
  audio_track_.reset();
  audio_source_.reset();
  audio_device_module_.reset();
  peer_connection_factory_.reset();
  // The receiver went with the video track; no reader may keep a stale one.
  video_receiver_.reset();
  mutex_.Unlock();
  offer_sdp_.clear();
  answer_sdp_.clear();
}

void Conductor::SendToGame(uint32_t id) {
  if (game_link_)
    game_link_->SendToGame(this, {GameMessageRequest{id, 0, std::nullopt, 0}});
}

// ---- session descriptions and candidates -----------------------------------

void Conductor::CreateOffer() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  rtc::MutexLock lock(&mutex_);
  if (peer_connection_)
    peer_connection_->CreateOffer(this);
}

void Conductor::OnSuccess(std::unique_ptr<rtc::SessionDescription> desc) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  rtc::MutexLock lock(&mutex_);
  if (!peer_connection_ || !desc)
    return;
  std::string sdp;
  desc->ToString(&sdp);
  const rtc::SdpType type = desc->GetType();
  const std::string type_name = desc->type();
  peer_connection_->SetLocalDescription(&g_set_observer, std::move(desc));
  ApplyEncoderSettings();
  if (client_)
    client_->SendToPeer("Offer", SessionDescriptionMessage(type_name, sdp), room_.room_id_);
  if (type == rtc::SdpType::kOffer)
    offer_sdp_ = sdp;
  else if (type == rtc::SdpType::kAnswer)
    answer_sdp_ = sdp;
}

void Conductor::ApplyEncoderSettings() {
  if (!peer_connection_)
    return;
  const int d = Settings().degradation_preference;
  std::shared_ptr<rtc::VideoEncoder> encoder;
  {
    rtc::MutexLock lock(&encoder_mutex_);
    encoder = encoder_.lock();
  }
  if (auto* hardware = dynamic_cast<webrtc::HardwareEncoder*>(encoder.get())) {
    const bool resize = d != kMaintainResolutionPreference;
    hardware->SetEnableResize(resize);
    LOG_MAIN << EncoderLogLine("webrtc::HardwareEncoder::SetEnableResize", *hardware, resize);
  }
  if (d < 0 || d > 3 || d == degradation_preference_)
    return;
  degradation_preference_ = d;
  for (auto& transceiver : peer_connection_->GetTransceivers()) {
    if (transceiver->media_type() != rtc::MediaType::MEDIA_TYPE_VIDEO || !transceiver->sender())
      continue;
    rtc::RtpParameters parameters = transceiver->sender()->GetParameters();
    parameters.degradation_preference = static_cast<rtc::DegradationPreference>(d);
    transceiver->sender()->SetParameters(parameters);
  }
}

void Conductor::OnFailure(rtc::RTCError error) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  const std::string text = std::to_string(static_cast<int>(error.type())) + "," + error.message();
  if (client_)
    client_->SendSetLogData(kLogTypeDescriptionFailed, room_.game_client_id_, room_.play_app_id_,
                            room_.room_id_, text);
  LOG_MAIN << "Conductor::OnFailure," << text;
  if (room_.room_state_ == GRS_PEER_CONNECTING || room_.room_state_ == GRS_PEER_CONNECTED) {
    room_.room_state_ = GRS_LEAVE_ROOM;
    room_.leave_reason_ = LRR_WEBRTC_DISCONNECT;
  }
}

void Conductor::OnIceCandidate(const rtc::IceCandidate* candidate) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  rtc::MutexLock lock(&mutex_);
  if (!peer_connection_ || !candidate)
    return;
  std::string line;
  if (!candidate->ToString(&line)) {
    LOG_MAIN << "Error: Failed to serialize candidate";
    return;
  }
  if (client_)
    client_->SendToPeer("Candidate",
                        CandidateMessage(candidate->sdp_mid(), candidate->sdp_mline_index(), line),
                        room_.room_id_);
}

void Conductor::OnRTCMessage(const std::string& text) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!peer_connection_)
    return;
  if (text.empty()) {
    LOG_MAIN << "Warning: No message OnRTCMessage";
    return;
  }
  Json::Value root;
  std::string errors;
  if (!platform::ParseJson(text, &root, &errors)) {
    LOG_MAIN << "Warning: Received message parsing error\n" << errors;
    return;
  }
  std::string type;
  MemberText(root, "type", &type);
  if (!type.empty()) {
    std::string sdp;
    if (!rtc::SdpTypeFromString(type)) {
      LOG_MAIN << "Error: Received unknown message: " << TextForLog(type);
      return;
    }
    if (!MemberText(root, "sdp", &sdp)) {
      LOG_MAIN << "Error: Can't parse received session description message.";
      return;
    }
    ApplyRemoteDescription(type, sdp);
    return;
  }
  ApplyRemoteCandidate(root);
}

void Conductor::ApplyRemoteDescription(const std::string& type_name, const std::string& sdp) {
  const rtc::SdpType type = *rtc::SdpTypeFromString(type_name);
  RemoteDescriptionRewrite rewrite;
  rewrite.hardware_wanted = encoder_switches_.hardware_wanted;
  rewrite.offer_sdp = offer_sdp_;
  rewrite.resolution_level = GetViewerRequests().resolution_level.load();
  rewrite.view_type = view_type();
  std::vector<std::string> log_lines;
  const std::string rewritten = RewriteRemoteDescription(sdp, rewrite, &log_lines);
  for (const std::string& line : log_lines)
    LOG_MAIN << line;

  rtc::SdpParseError parse_error;
  auto desc = rtc::CreateSessionDescription(type, rewritten, &parse_error);
  if (!desc) {
    LOG_MAIN << "Error: Can't parse received session description message. "
             << "SdpParseError was: " << TextForLog(parse_error.description);
    return;
  }
  rtc::MutexLock lock(&mutex_);
  if (!peer_connection_)
    return;
  peer_connection_->SetRemoteDescription(&g_set_observer, std::move(desc));
  if (type == rtc::SdpType::kOffer) {
    peer_connection_->CreateAnswer(this);
    offer_sdp_ = rewritten;
  } else if (type == rtc::SdpType::kAnswer) {
    answer_sdp_ = rewritten;
  }
}

void Conductor::ApplyRemoteCandidate(const Json::Value& root) {
  std::string mid;
  std::string line;
  int index = 0;
  if (!ParseCandidateMessage(root, &mid, &index, &line)) {
    LOG_MAIN << "Conductor::OnRTCMessage"
             << " Can't parse received message.";
    return;
  }
  rtc::SdpParseError parse_error;
  auto candidate = rtc::CreateIceCandidate(mid, index, line, &parse_error);
  if (!candidate) {
    LOG_MAIN << "Conductor::OnRTCMessage"
             << " Can't parse received candidate message. SdpParseError was: "
             << TextForLog(parse_error.description);
    return;
  }
  rtc::MutexLock lock(&mutex_);
  if (peer_connection_ && !peer_connection_->AddIceCandidate(candidate.get()))
    LOG_MAIN << "Conductor::OnRTCMessage"
             << " Failed to apply the received candidate";
}

void Conductor::OnConnectionChange(rtc::PeerConnectionState state) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  LOG_MAIN << "Conductor::OnConnectionChange, NewState(" << rtc::PeerConnectionStateName(state)
           << "), ConductorId(" << room_.conductor_id_ << "), PrevState("
           << GameRoomStateToString(room_.room_state_) << ")";
  switch (state) {
    case rtc::PeerConnectionState::kConnected:
      if (room_.room_state_ != GRS_PEER_CONNECTING)
        return;
      room_.room_state_ = GRS_PEER_CONNECTED;
      if (thread_ && (video_receiver_ || audio_source_)) {
        ++pump_count_;
        thread_->Post(RTC_FROM_HERE, &frame_control_);
      }
      if (main_window_)
        main_window_->OnStreamingStarted(this);
      if (client_)
        client_->SendSetLogData(kLogTypeStreamingStarted, room_.game_client_id_, room_.play_app_id_,
                                room_.room_id_, "");
      if (!(view_type() == VESK_VIEW_TYPE_WEB && GameTypeFromKey(room_.game_key_) == EGT_K1))
        SendToGame(kGameMessageStreamingStarted);
      return;
    case rtc::PeerConnectionState::kDisconnected:
    case rtc::PeerConnectionState::kFailed:
    case rtc::PeerConnectionState::kClosed:
      if (room_.room_state_ != GRS_PEER_CONNECTING && room_.room_state_ != GRS_PEER_CONNECTED)
        return;
      room_.room_state_ = GRS_LEAVE_ROOM;
      if (client_) {
        const int32_t client_state = client_->state();
        if (client_state > ConductorClient::STATE_NOT_CONNECTED &&
            client_state != ConductorClient::STATE_DISCONNECTING)
          room_.leave_reason_ = LRR_WEBRTC_DISCONNECT;
        client_->SendViewerCount(room_.room_group_id_);
      }
      return;
    default:
      return;
  }
}

void Conductor::OnAddTrack(std::shared_ptr<rtc::RtpReceiver> receiver) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!receiver)
    return;
  auto track = receiver->track();
  if (track && track->kind() == rtc::MediaStreamTrack::kAudioKind)
    track->set_enabled(false);  // the viewer's audio is never played
}

// ---- encoder reports (encoder thread) ----------------------------------------

void Conductor::OnEncoderCreated(std::shared_ptr<rtc::VideoEncoder> encoder) {
  if (!encoder)
    return;
  if (auto* hardware = dynamic_cast<webrtc::HardwareEncoder*>(encoder.get())) {
    const bool force_idr = Settings().use_force_idr;
    hardware->SetUseForceIdr(force_idr);
    LOG_MAIN << EncoderLogLine("webrtc::HardwareEncoder::SetUseForceIdr", *hardware, force_idr);
  }
  const rtc::VideoEncoder::EncoderInfo info = encoder->GetEncoderInfo();
  {
    rtc::MutexLock lock(&encoder_mutex_);
    encoder_ = encoder;
    if (!HardwareEncodingWanted())
      return;
    bool& reported = encoder_reported_[info.is_hardware_accelerated ? 0 : 1];
    if (reported)
      return;
    reported = true;
  }
  ReportEncoder(info);
}

void Conductor::ReportEncoder(const rtc::VideoEncoder::EncoderInfo& info) {
  int nvenc_reason = 0;
  int qsv_reason = 0;
  NvEncIsSupported(&nvenc_reason);
  QsvEncIsSupported(&qsv_reason);
  char data[512];
  std::snprintf(data, sizeof(data),
                "<ExtraData>\n<DataNum1>%d</DataNum1>\n<DataNum2>%d</DataNum2>\n"
                "<DataNum3>%d</DataNum3>\n<DataNum4>%d</DataNum4>\n<DataNum5>%d</DataNum5>\n"
                "<DataNum6>%d</DataNum6>\n</ExtraData>\n",
                ImplementationEncoderType(info.implementation_name),
                ImplementationCodecType(info.implementation_name),
                info.is_hardware_accelerated ? 1 : 0, nvenc_reason, qsv_reason, -1);
  // The signaling client belongs to the UI thread; the report goes there,
  // and only while the session that made the encoder is still open.
  std::weak_ptr<Conductor> weak = weak_from_this();
  rtc::Thread* ui = ui_thread_.load();
  if (!ui)
    return;
  ui->PostTask(RTC_FROM_HERE, [weak, text = std::string(data)] {
    auto self = weak.lock();
    if (!self)
      return;
    RTC_DCHECK_RUN_ON(&self->ui_sequence_);
    if (self->peer_connection_ && self->client_)
      self->client_->SendSetLogData(kLogTypeEncoder, self->room_.game_client_id_,
                                    self->room_.play_app_id_, self->room_.room_id_, text);
  });
}

void Conductor::OnPacketLossRateUpdate(float rate) {
  if (!(rate > 0))
    return;
  rtc::MutexLock lock(&encoder_mutex_);
  ++packet_loss_count_;
  const uint32_t now = platform::GetTickCount();
  if (now - packet_loss_log_tick_ < kPacketLossLogIntervalMs)
    return;
  packet_loss_log_tick_ = now;
  LOG_MAIN << "Conductor::OnPacketLossRateUpdate"
           << " - count: " << packet_loss_count_ << ", rate: " << rate;
  packet_loss_count_ = 0;
}

// ---- data channel --------------------------------------------------------------

void Conductor::OnDataChannel(std::shared_ptr<rtc::DataChannel> channel) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  {
    rtc::MutexLock lock(&mutex_);
    if (!peer_connection_ || !channel)
      return;
    if (data_channel_)
      data_channel_->UnregisterObserver();
    data_channel_ = std::move(channel);
    channel_text_.clear();
    data_channel_->RegisterObserver(this);
  }
  // A channel the engine announces may be open already; its opening is then
  // not reported as a state change any more.
  if (data_channel_->state() == rtc::DataChannel::kOpen)
    OnStateChange();
}

void Conductor::OnStateChange() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!data_channel_ || data_channel_->state() != rtc::DataChannel::kOpen ||
      room_.room_state_ != GRS_PEER_CONNECTED)
    return;
  LOG_MAIN << "DataChannel Open";
  const GameType family = GameTypeFromKey(room_.game_key_);
  if (family == EGT_K1 || family == EGT_MRRW || family == EGT_KORRCLASSIC)
    SendToGame(kGameMessageDataChannelOpen);
  if (client_)
    client_->SendViewerCount(room_.room_group_id_);
}

void Conductor::OnMessage(const rtc::DataBuffer& buffer) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (room_.room_type_ == VESK_ROOM_TYPE_WEB_SHARE)
    return;
  if (buffer.size() > kMaxChannelText) {
    LogViewerFault(ViewerFaultLog::kTooLong,
                   "Error: data channel message of " + std::to_string(buffer.size()) +
                       " bytes dropped (limit " + std::to_string(kMaxChannelText) + ")");
    return;
  }
  if (view_type() == VESK_VIEW_TYPE_WEB && IsMouseText(buffer.data, channel_text_)) {
    // The legacy mouse text: the message alone, not what waits in the buffer.
    if (!game_link_ || !game_link_->HandleMouseText(this, buffer.data))
      LogViewerFault(ViewerFaultLog::kMouseText, "mouse event proc fail!! data = (" +
                                                     std::to_string(buffer.size()) + " bytes)");
    return;
  }
  if (channel_text_.size() + buffer.size() > kMaxChannelText) {
    LogViewerFault(ViewerFaultLog::kNoObjectEnd,
                   "Error: data channel input without an object end, " +
                       std::to_string(channel_text_.size()) + " bytes dropped");
    channel_text_.clear();
  }
  channel_text_.append(buffer.data);
  RunObjectLoop();
}

void Conductor::LogViewerFault(ViewerFaultLog::Kind kind, const std::string& line) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  const std::string text = viewer_faults_.Note(kind, line, platform::GetTickCount());
  if (!text.empty())
    LOG_MAIN << text;
}

bool Conductor::InputWarningsOn() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!unhandled_warning_)
    return false;
  if (g_unhandled_messages > 5)
    unhandled_warning_ = false;
  return true;
}

bool Conductor::InputAccepted() const {
  return peer_connection_ && video_receiver_ && video_receiver_->status() == ECSR_OK;
}

void Conductor::RunObjectLoop() {
  std::string object;
  while (TakeNextObject(&channel_text_, &object)) {
    if (!InputAccepted()) {
      if (unhandled_warning_) {
        LOG_MAIN << "Warning: can't handle onmessage";
        if (g_unhandled_messages++ > 5)
          unhandled_warning_ = false;
      }
      continue;
    }
    Json::Value root;
    std::string errors;
    if (!platform::ParseJson(object, &root, &errors)) {
      LogViewerFault(ViewerFaultLog::kNotJson, "Warning: data chn. msg parsing error(1)(" +
                                                   std::to_string(object.size()) + " bytes)\n" +
                                                   TextForLog(errors));
      continue;
    }
    std::string command;
    MemberText(root, "command", &command);
    DispatchCommand(command, root);
  }
}

void Conductor::DispatchCommand(const std::string& command, const Json::Value& root) {
  using Handler = bool (GameLink::*)(Conductor*, const Json::Value&);
  struct Entry {
    const char* command;
    Handler handler;
  };
  static constexpr Entry kWebCommands[] = {
      {"keyInput", &GameLink::HandleKeyInput},
      {"webShowState", &GameLink::HandleWebShowState},
      {"actionEvent", &GameLink::HandleActionEvent},
      {"textInput", &GameLink::HandleTextInput},
  };
  static constexpr Entry kAppCommands[] = {
      {"actionEvent", &GameLink::HandleActionEvent},
      {"keyInput", &GameLink::HandleNamedKeyInput},
      {"VkeyInput", &GameLink::HandleVkeyInput},
      {"VjoystickInput", &GameLink::HandleVjoystickInput},
      {"textInput", &GameLink::HandleTextInput},
  };
  if (!game_link_)
    return;
  const bool web = view_type() == VESK_VIEW_TYPE_WEB;
  for (const Entry& entry :
       web ? std::span<const Entry>(kWebCommands) : std::span<const Entry>(kAppCommands)) {
    if (command == entry.command) {
      (game_link_->*entry.handler)(this, root);
      return;
    }
  }
}

void Conductor::SendDataChannelMessage(const std::string& text) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!data_channel_)
    return;
  if (!data_channel_->Send(rtc::DataBuffer(text)))
    LOG_MAIN << "ZEBOK: data_channel send fail, data = " << TextForLog(text);
}

// ---- frame pump, status and statistics ----------------------------------------

void Conductor::PumpPass() {
  RTC_DCHECK_RUN_ON(&pump_sequence_);
  if (pump_stop_.load()) {
    --pump_count_;
    return;
  }
  if (video_receiver_)
    video_receiver_->ReceiveFrame(show_state(), view_type());
  if (audio_source_ && audio_enabled_.load(std::memory_order_relaxed))
    audio_source_->ReceiveFrame();
  // The next pass follows the pause, or sooner when the game publishes a
  // frame meanwhile: the frame then leaves without waiting out the pause.
  const int pause_ms = view_type() == VESK_VIEW_TYPE_WEB ? kWebPumpDelayMs : kAppPumpDelayMs;
  if (video_receiver_ && video_receiver_->WaitForNextFrame(pause_ms))
    rtc::Thread::Current()->Post(RTC_FROM_HERE, &frame_control_);
  else
    rtc::Thread::Current()->PostDelayed(RTC_FROM_HERE, pause_ms, &frame_control_);
}

GlobalCode Conductor::GetCaptureStatus() const {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (peer_connection_ && video_receiver_)
    return static_cast<GlobalCode>(video_receiver_->status());
  return ECSR_OK;
}

void Conductor::RequestStats() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (peer_connection_)
    peer_connection_->GetStats(stats_callback_.get());
}

bool Conductor::SetShowState(const ShowState& show) {
  if (show.state < 0 || show.state > 2 || show.screen_width < 1 ||
      show.screen_width > kMaxViewerScreenSide || show.screen_height < 1 ||
      show.screen_height > kMaxViewerScreenSide) {
    LOG_MAIN << "Error: webShowState refused: state " << show.state << ", screen "
             << show.screen_width << "x" << show.screen_height;
    return false;
  }
  rtc::MutexLock lock(&show_state_mutex_);
  show_state_ = show;
  return true;
}

ShowState Conductor::show_state() const {
  rtc::MutexLock lock(&show_state_mutex_);
  return show_state_;
}

void Conductor::SetBitrateLocked(const rtc::BitrateSettings& settings) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  rtc::MutexLock lock(&mutex_);
  if (peer_connection_)
    peer_connection_->SetBitrate(settings);
}

void Conductor::SendStatsLog() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (client_)
    client_->SendStatsLog(this);
}

}  // namespace vesk
