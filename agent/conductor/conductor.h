#pragma once

// The streaming object of one room of one running game. It carries the
// game's fields, the room's state at the gateway and, while a viewer is
// joined, the whole real-time side of the session: its own thread (audio
// device module, frame pump), a peer-connection factory with the agent's
// codec factories, one peer connection with an audio track fed from the
// game's audio ring and a video track fed from its frame buffers, and the
// data channel to the viewer.
//
// Threads: everything runs on the UI thread (`ui_sequence_`: the signaling
// thread of the peer-connection factory, where the real-time layer delivers
// every observer call), except the frame pump, which runs on the Conductor's
// own thread (`pump_sequence_`, a new thread each session), and the encoder
// reports, which come from the encoder's thread. `mutex_` serialises Close
// with the operations that touch the peer connection; the pump and the
// encoder reports never take it. The pump's sources are made before the
// pump starts and dropped after it stopped.
//
// A Conductor lives in a std::shared_ptr (Conductor::Create); the last
// reference must be dropped on the UI thread (its destructor closes the
// session).

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/conductor/conductor_enums.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/conductor/game_link.h"
#include "agent/media/video_capture_frame_receiver.h"
#include "common/src/agent_enums.h"
#include "common/src/encoder/encoder_switches.h"
#include "common/src/encoder/external_encoder_factory.h"
#include "common/src/game_key.h"
#include "common/src/global_code.h"
#include "common/src/stats/stats_host.h"
#include "common/src/stats/stats_reporter.h"
#include "rtc/base/message_handler.h"
#include "rtc/base/mutex.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/peer_connection_interface.h"

namespace vesk {

namespace capture {
struct CaptureInfo;
}
namespace platform {
class NamedMutex;
class SharedMemory;
}  // namespace platform

class Conductor;
class ConductorClient;
class GameLink;
class IMWforConductor;
class VeskAudioDeviceModule;
class VeskAudioSource;

// The game a Conductor serves and its room at the gateway. The game scan
// fills the game's part, the signaling client's replies, requests and tick
// drive the room's part, and the game link reads both; all of them on the UI
// thread, which owns the record (`Conductor::room()` checks it).
struct RoomRecord {
  // ---- game ------------------------------------------------------------------
  VESK_ROOM_TYPE room_type_ = VESK_ROOM_TYPE_APP;
  uint32_t game_pid_ = 0;
  uint32_t creation_time_[2] = {0, 0};  // FILETIME low, high
  int64_t game_start_time_ = 0;         // UNIX seconds
  GameKey game_key_ = ECK_NULL;
  std::string game_client_id_;
  std::string play_app_id_;
  int32_t loader_version_ = 0;

  // ---- room ------------------------------------------------------------------
  int32_t conductor_id_ = 0;
  GameRoomState room_state_ = GRS_INIT;
  LEAVEROOM_REASON leave_reason_ = LRR_AGENT_STOP_CLIENT;
  uint64_t last_try_time_ = 0;
  int32_t retry_count_ = 0;
  std::string room_group_id_;
  std::string room_id_;
  uint32_t last_present_tick_ = 0;
  int32_t viewport_width_ = 0;
  int32_t viewport_height_ = 0;
  bool game_info_changed_ = false;
  bool seen_in_scan_ = false;
  // Sequence number of the room's last request to the gateway (make, leave,
  // ICE servers); a reply answering an earlier one is stale.
  int32_t request_sequence_ = 0;

  // ---- the way out of GRS_ERROR ----------------------------------------------
  // A room the gateway never made is made again at `remake_at_ms_`
  // (monotonic). Since the room was last made: `failed_makes_` failures in a
  // row (the pause grows with them), whether the user was told of one
  // already (once is enough), and whether the game's capture never got
  // ready (then each try is a single look at the capture).
  int64_t remake_at_ms_ = 0;
  int32_t failed_makes_ = 0;
  bool failure_shown_ = false;
  bool capture_gave_up_ = false;

  // The room was made: its failures are behind it.
  void ForgetFailures() {
    failed_makes_ = 0;
    failure_shown_ = false;
    capture_gave_up_ = false;
  }
};

// The frame pump's message handler: one pass per message, on the
// Conductor's thread. Destroying it removes its pending messages everywhere.
class FrameControl : public rtc::MessageHandler {
 public:
  explicit FrameControl(Conductor* conductor) : conductor_(conductor) {}
  ~FrameControl() override = default;
  void OnMessage(rtc::Message* msg) override;

 private:
  Conductor* const conductor_;
};

class Conductor : public std::enable_shared_from_this<Conductor>,
                  public rtc::CreateSessionDescriptionObserver,
                  public rtc::PeerConnectionObserver,
                  public rtc::DataChannelObserver,
                  public webrtc::ExternalEncoderObserver,
                  public StatsHost {
 public:
  // Largest number of data-channel bytes kept while waiting for the end of
  // an object (viewer text input is at most 4096 characters).
  static constexpr size_t kMaxChannelText = 64 * 1024;
  // Longest wait of Close for the frame pump to stop.
  static constexpr int kPumpStopTimeoutMs = 2000;
  // Viewer screen sides accepted in a web show state.
  static constexpr int32_t kMaxViewerScreenSide = 16384;

  // `client`, `main_window` and `game_link` are not owned and outlive the
  // Conductor.
  static std::shared_ptr<Conductor> Create(ConductorClient* client,
                                           IMWforConductor* main_window,
                                           GameLink* game_link);
  ~Conductor() override;
  Conductor(const Conductor&) = delete;
  Conductor& operator=(const Conductor&) = delete;

  // ---- game fields (filled by the game scan) -------------------------------
  void set_entry_text(const std::string& entry_text);
  const char* entry_text() const { return entry_text_; }
  // Opens (or creates) the game's control block "<entry text>_CI"; false
  // when it cannot be mapped.
  bool OpenCaptureInfo();
  // The game's control block; null when there is none or the game cut it
  // short (then it counts as lost for good).
  capture::CaptureInfo* capture_info() const;
  // Takes a control block the game scan opened (at least the block's size).
  void AdoptCaptureInfo(std::unique_ptr<platform::SharedMemory> mapping);

  // ---- session ---------------------------------------------------------------
  // Builds the peer connection from the gateway's ICE-server list (JSON).
  // EINITRTC_OK, or the code of the step that failed (then call Close).
  GlobalCode InitRTC(const std::string& ice_servers);
  // Stops the frame pump and the thread, closes and drops the peer
  // connection and everything InitRTC made. Bounded in time; harmless when
  // repeated. Never on the Conductor's own thread.
  void Close();
  GlobalCode CheckGameWindow();
  void CreateOffer();
  // One signaling text of the viewer: a session description or a candidate.
  void OnRTCMessage(const std::string& text);
  // Sends a text message to the viewer on its channel (nothing before the
  // viewer's channel is there).
  void SendDataChannelMessage(const std::string& text);
  GlobalCode GetCaptureStatus() const;
  void RequestStats();

  // Whether a warning about the viewer's input may still be written; after
  // enough input was dropped, this is the last time it says yes.
  bool InputWarningsOn();
  // Logs a fault of the viewer's input, rate-limited per kind (the viewer's
  // text never goes into the line).
  void LogViewerFault(ViewerFaultLog::Kind kind, const std::string& line);

  // The web viewer's show state; false (and logged) when it is out of range.
  bool SetShowState(const ShowState& show_state);
  ShowState show_state() const;

  // ---- statistics host -----------------------------------------------------
  int32_t view_type() const override { return view_type_.load(std::memory_order_relaxed); }
  void set_view_type(int32_t view_type) { view_type_.store(view_type, std::memory_order_relaxed); }
  StatsSnapshot& stats_snapshot() override {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return stats_snapshot_;
  }
  bool direct_connection() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return direct_connection_;
  }
  void set_direct_connection(bool direct) override {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    direct_connection_ = direct;
  }
  // Applies bitrate limits to the peer connection under the mutex.
  void SetBitrateLocked(const rtc::BitrateSettings& settings) override;
  void SendStatsLog() override;
  StatsCallback* stats_callback() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return stats_callback_.get();
  }

  // Options of the peer-connection factories this Conductor makes (tests
  // keep every candidate on loopback).
  void set_factory_options(const rtc::PeerConnectionFactory::Options& options) {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    factory_options_ = options;
  }
  rtc::PeerConnection* peer_connection() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return peer_connection_.get();
  }
  int32_t pump_count() const { return pump_count_.load(); }
  bool audio_enabled() const { return audio_enabled_.load(std::memory_order_relaxed); }
  void set_audio_enabled(bool enabled) { audio_enabled_.store(enabled, std::memory_order_relaxed); }
  const std::string& offer_sdp() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return offer_sdp_;
  }
  const std::string& answer_sdp() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return answer_sdp_;
  }
  const EncoderSwitches& encoder_switches() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return encoder_switches_;
  }

  // ---- observers (called by the real-time layer) ---------------------------
  // CreateSessionDescriptionObserver
  void OnSuccess(std::unique_ptr<rtc::SessionDescription> desc) override;
  void OnFailure(rtc::RTCError error) override;
  // PeerConnectionObserver
  void OnDataChannel(std::shared_ptr<rtc::DataChannel> channel) override;
  void OnConnectionChange(rtc::PeerConnectionState state) override;
  void OnIceCandidate(const rtc::IceCandidate* candidate) override;
  void OnAddTrack(std::shared_ptr<rtc::RtpReceiver> receiver) override;
  // DataChannelObserver
  void OnStateChange() override;
  void OnMessage(const rtc::DataBuffer& buffer) override;
  // ExternalEncoderObserver (encoder thread)
  void OnEncoderCreated(std::shared_ptr<rtc::VideoEncoder> encoder) override;
  void OnPacketLossRateUpdate(float rate) override;

  // ---- game and room (UI thread) -------------------------------------------
  RoomRecord& room() {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return room_;
  }
  const RoomRecord& room() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return room_;
  }

  // ---- game link -------------------------------------------------------------
  uint32_t registry_stamp_ = 0;  // loader 3-4: tick stamp of the registry entry
  int32_t msg_loop_misses_ = 0;  // consecutive scans with a stale heartbeat
  // Server name and character name, and the character values.
  enum CharacterText { kServerName, kCharacterName, kCharacterTextCount };
  enum CharacterValue {
    kState,
    kLevel,
    kExp,
    kMoney,
    kItem,
    kKill,
    kLocation,
    kAlign,
    kValueCount
  };
  std::string character_texts_[kCharacterTextCount];
  std::string character_values_[kValueCount];
  // A character-information request of the gateway waiting for the game's
  // values and a fresh frame: its time (100 ns units since 1601) and the
  // capture block's copy tick at the request; the last thumbnail sent.
  bool character_info_pending_ = false;
  int64_t character_info_request_time_ = 0;
  uint32_t character_info_copy_tick_ = 0;
  std::string thumbnail_;
  std::map<std::string, int32_t> key_names_;  // viewer key names
  uintptr_t game_window_ = 0;
  bool window_restored_ = false;
  // The text mouse form's held button and the time of its last front check.
  int32_t text_mouse_mode_ = 0;
  int64_t text_mouse_check_time_ = 0;
  // When the room's viewer was last told of a window problem by its mouse
  // input (at most every 5 s).
  int64_t window_report_time_ = 0;
  GameHalfReader game_half_reader_;
  // The game's message map, its version-1 mutexes and the scratch buffer of
  // game records, opened and used by the game link; released with the
  // Conductor.
  std::unique_ptr<platform::SharedMemory> message_map_;
  std::unique_ptr<platform::NamedMutex> msg_mutex_vg_;
  std::unique_ptr<platform::NamedMutex> msg_mutex_gv_;
  std::vector<uint8_t> msg_scratch_;

 private:
  Conductor(ConductorClient* client, IMWforConductor* main_window, GameLink* game_link);
  friend class FrameControl;

  void PumpPass();
  void ApplyEncoderSettings() RTC_REQUIRES(ui_sequence_, mutex_);
  void RunObjectLoop() RTC_REQUIRES(ui_sequence_);
  void DispatchCommand(const std::string& command, const Json::Value& root);
  bool InputAccepted() const RTC_REQUIRES(ui_sequence_);
  void SendToGame(uint32_t id);
  void ApplyRemoteDescription(const std::string& type, const std::string& sdp)
      RTC_REQUIRES(ui_sequence_);
  void ApplyRemoteCandidate(const Json::Value& root) RTC_REQUIRES(ui_sequence_);
  void ReportEncoder(const rtc::VideoEncoder::EncoderInfo& info);

  ConductorClient* const client_;
  IMWforConductor* const main_window_;
  GameLink* const game_link_;

  rtc::SequenceChecker ui_sequence_;
  rtc::SequenceChecker pump_sequence_;

  RoomRecord room_ RTC_GUARDED_BY(ui_sequence_);
  std::atomic<int32_t> view_type_{VESK_VIEW_TYPE_MOBILE};
  char entry_text_[1024] = {};
  std::unique_ptr<platform::SharedMemory> capture_info_mapping_;
  capture::CaptureInfo* capture_info_ = nullptr;
  std::atomic<bool> audio_enabled_{false};
  bool unhandled_warning_ RTC_GUARDED_BY(ui_sequence_) = true;
  ViewerFaultLog viewer_faults_ RTC_GUARDED_BY(ui_sequence_);

  mutable rtc::Mutex show_state_mutex_;
  ShowState show_state_ RTC_GUARDED_BY(show_state_mutex_);

  // Encoder reports (encoder thread), under their own small lock: Close
  // holds mutex_ while the peer connection joins the encoder thread.
  rtc::Mutex encoder_mutex_;
  std::weak_ptr<rtc::VideoEncoder> encoder_ RTC_GUARDED_BY(encoder_mutex_);
  // Hardware, software.
  bool encoder_reported_[2] RTC_GUARDED_BY(encoder_mutex_) = {false, false};
  uint32_t packet_loss_count_ RTC_GUARDED_BY(encoder_mutex_) = 0;
  uint32_t packet_loss_log_tick_ RTC_GUARDED_BY(encoder_mutex_) = 0;

  StatsSnapshot stats_snapshot_ RTC_GUARDED_BY(ui_sequence_);
  bool direct_connection_ RTC_GUARDED_BY(ui_sequence_) = false;
  // Where reports from the encoder thread are handed over (the signaling thread).
  std::atomic<rtc::Thread*> ui_thread_{nullptr};

  std::unique_ptr<rtc::Thread> thread_ RTC_GUARDED_BY(ui_sequence_);
  std::atomic<bool> pump_stop_{false};
  std::atomic<int32_t> pump_count_{0};
  FrameControl frame_control_{this};

  // The pump's sources: set on the UI thread while no pass can run.
  std::shared_ptr<VideoCaptureFrameReceiver> video_receiver_;
  std::shared_ptr<VeskAudioSource> audio_source_;

  std::shared_ptr<VeskAudioDeviceModule> audio_device_module_ RTC_GUARDED_BY(ui_sequence_);
  std::shared_ptr<rtc::AudioTrack> audio_track_ RTC_GUARDED_BY(ui_sequence_);
  rtc::PeerConnectionFactory::Options factory_options_ RTC_GUARDED_BY(ui_sequence_);
  std::shared_ptr<rtc::PeerConnectionFactory> peer_connection_factory_ RTC_GUARDED_BY(ui_sequence_);
  std::shared_ptr<rtc::PeerConnection> peer_connection_ RTC_GUARDED_BY(ui_sequence_);
  // The viewer's channel, and ours ("data_label").
  std::shared_ptr<rtc::DataChannel> data_channel_ RTC_GUARDED_BY(ui_sequence_);
  std::shared_ptr<rtc::DataChannel> own_data_channel_ RTC_GUARDED_BY(ui_sequence_);

  EncoderSwitches encoder_switches_ RTC_GUARDED_BY(ui_sequence_);
  bool h265_decoding_ RTC_GUARDED_BY(ui_sequence_) = false;
  std::string channel_text_ RTC_GUARDED_BY(ui_sequence_);
  std::string offer_sdp_ RTC_GUARDED_BY(ui_sequence_);
  std::string answer_sdp_ RTC_GUARDED_BY(ui_sequence_);
  rtc::Mutex mutex_;
  std::unique_ptr<StatsCallback> stats_callback_ RTC_GUARDED_BY(ui_sequence_);
  int32_t degradation_preference_ RTC_GUARDED_BY(ui_sequence_) = -1;
};

}  // namespace vesk
