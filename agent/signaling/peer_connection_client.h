#pragma once

// The agent's one connection to the gateway: connection states, STS/1.0
// framing, the login handshake and session cipher, registration and account
// commands, the rooms of the running games (one per Conductor) driven by the
// 300 ms tick, the gateway's requests and the relay between the rooms'
// viewers and their Conductors, and the log-data reports.
//
// Everything runs on the thread that made the client (the UI thread, whose
// Asio loop carries the socket); every public entry point checks it. Every
// pending state has a deadline: a room request without reply (also one lost
// with its connection), the unregistration on the way out, and the
// handshake steps. No room stays in error for good: one the gateway made
// waits for its next viewer, one it did not make is made again at a pace
// that slows down to once a minute while the gateway keeps refusing.
//
// Nothing the gateway asks is done before it has proven its key and this PC
// is registered: until then every gateway request is refused, and a logout
// in progress takes only the requests that end something.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/conductor/game_link.h"
#include "agent/gamelink/game_link_client.h"
#include "agent/main_wnd/imw_for_peer_conn_cli.h"
#include "agent/main_wnd/imw_for_proxy_conn_cli.h"
#include "agent/signaling/session_crypto.h"
#include "agent/signaling/sts_message.h"
#include "common/src/enum_names.h"
#include "rtc/base/async_socket.h"
#include "rtc/base/message_handler.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread.h"

namespace vesk {

class XmlBody;

// clang-format off
#define VESK_SIGNALING_STATE_LIST(E, V) \
  V(STATE_NOT_STARTED, 0)               \
  E(STATE_FAILOVER)                     \
  E(STATE_NOT_CONNECTED)                \
  E(STATE_CONNECTING)                   \
  E(STATE_CONNECTING_FAILOVER)          \
  E(STATE_DOING_AUTH)                   \
  E(STATE_DOING_AUTH_FAILOVER)          \
  E(STATE_CONNECTED)                    \
  E(STATE_DISCONNECTING)
// clang-format on

enum State : int32_t { VESK_SIGNALING_STATE_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(State, VESK_SIGNALING_STATE_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))
std::string StateToString(int32_t value);

// Why the client goes away (`logout_reason_`).
inline constexpr int32_t kLogoutNone = 0;
inline constexpr int32_t kLogoutLoginRefused = 1;
inline constexpr int32_t kLogoutDoubleLogin = 2;
inline constexpr int32_t kLogoutElsewhere = 3;
inline constexpr int32_t kLogoutByGateway = 4;
inline constexpr int32_t kLogoutByUser = 5;

// The four account texts of the requests that name a game's account (empty
// when no saved account has the key).
struct AccountStrings {
  std::string login_name;
  std::string user_name;
  std::string auth_provider_code;
  std::string display_name;
};

// A request whose reply is awaited.
struct Transaction {
  std::string service;
  std::string command;
  std::string extra;
  int32_t context = 0;
  int64_t sent_ms = 0;  // monotonic
};

class PeerConnectionClient : public GameLinkClient, public rtc::MessageHandler {
 public:
  // Longest wait for the reply to a room request (make, leave) and for the
  // handshake's replies; then the room or the login takes its failure path.
  static constexpr int64_t kReplyDeadlineMs = 15000;
  // Longest wait for the UnregisterUser reply on the way out.
  static constexpr int64_t kUnregisterDeadlineMs = 5000;
  // Pause before a room the gateway did not make is made again: the
  // tick's attempt period at first, doubling with every failure in a row
  // up to a minute.
  static constexpr int64_t kFirstRemakePauseMs = 3000;
  static constexpr int64_t kLongestRemakePauseMs = 60000;
  static constexpr int kTickPeriodMs = 300;
  static constexpr int kFirstTickDelayMs = 1000;
  static constexpr int kSendBufferBytes = 358400;

  // Where the login result's values live (process-wide, written by the login
  // handling): the token, cleared once the handshake used it, and the two
  // sign-in flags of the registration report.
  struct LoginSource {
    std::string* token = nullptr;
    const bool* auto_login = nullptr;
    const bool* cafe_ip = nullptr;
  };

  // Registers itself with `main_wnd`. Settings (gateway address and key,
  // service name) are taken from the process settings; tests change them
  // with the setters below before Connect.
  explicit PeerConnectionClient(IMWforPeerConnCli* main_wnd);
  ~PeerConnectionClient() override;
  PeerConnectionClient(const PeerConnectionClient&) = delete;
  PeerConnectionClient& operator=(const PeerConnectionClient&) = delete;

  void set_login_source(LoginSource source) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    login_ = source;
  }
  void set_server(std::string host, int port) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    host_ = std::move(host);
    port_ = port;
  }
  void set_gateway_public_key(std::string base64) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    gateway_key_text_ = std::move(base64);
  }
  void set_signaling_type(std::string service) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    vesk_signaling_type_ = std::move(service);
  }
  // Monotonic milliseconds (tests move time on by hand).
  void set_clock(std::function<int64_t()> now_ms) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    now_ms_ = std::move(now_ms);
  }
  // Longest time from Connect to the registered state (30 s).
  void set_login_deadline_ms(int ms) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    login_deadline_ms_ = ms;
  }
  // How long a viewer's peer connection may take to come up after the ICE
  // servers were asked for (8 s; tests on a loaded machine give more).
  void set_ice_timeout_ms(int64_t ms) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    ice_timeout_ms_ = ms;
  }
  // Fixed randoms for the handshake (tests).
  void set_random_source(std::function<std::vector<uint8_t>(size_t)> source) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    random_ = std::move(source);
  }
  // The game link: records to the games, and the reading of each room's
  // game-to-agent records on the tick.
  struct GameLinkHooks {
    GameLink* game_link = nullptr;
    std::function<void(Conductor*)> read_game_records;
  };
  void set_game_link(GameLinkHooks hooks) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    game_link_ = std::move(hooks);
  }

  // ---- connection ------------------------------------------------------------
  void Connect();
  void StopClient();
  // One request (GameLinkClient); with a reply expected it is recorded under
  // `context`.
  void SendRequest(const std::string& service,
                   const std::string& command,
                   const std::string& body,
                   int32_t context,
                   bool reply_expected) override;
  // The same, answering whether the socket took the whole message.
  bool Request(const std::string& service,
               const std::string& command,
               const std::string& body,
               int32_t context,
               bool reply_expected = true);
  void SendReply(int32_t sequence, const std::string& code, const std::string& text);
  int32_t NextSequence() {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return ++sequence_;
  }

  // ---- registration and account commands -----------------------------------
  bool SendRegisterUser();
  bool SendRestoreUser();
  void SendAgentInfo(const std::string& email,
                     const std::u16string& name,
                     int32_t type,
                     int32_t proxy_status,
                     const std::string& key,
                     const std::string& display_name) override;
  bool SendGetUserInfo(const std::string& user_id);
  int SendVerifySecurityCode(const std::string& code);
  void SendRequestPush(const std::string& play_app_id,
                       const std::string& game_client_id,
                       uint32_t category,
                       const std::string& title,
                       const std::string& body) override;
  bool SendLogoutMyClient();

  // ---- room commands ---------------------------------------------------------
  bool SendCreateRoomGroup(Conductor* conductor);
  bool SendAddRoom(Conductor* conductor);
  bool SendJoin(Conductor* conductor);
  bool SendGetIceServers(Conductor* conductor);
  bool SendLeave(Conductor* conductor);
  bool SendRemoveRoom(Conductor* conductor);
  bool SendDeleteRoomGroup(Conductor* conductor);
  void SendUpdateRoom(uint32_t game_pid) override;
  void SendToRoomDataChannel(const std::string& room_group_id, const std::string& text) override;

  // ---- viewer relay ----------------------------------------------------------
  // A SendMessage to the room's viewers; false without sending unless connected.
  bool SendToPeer(const std::string& command,
                  int32_t context,
                  const std::string& message,
                  const std::string& room_id);

  // ---- ConductorClient -------------------------------------------------------
  void SendToPeer(const std::string& command,
                  const std::string& json,
                  const std::string& room_id) override;
  void SendSetLogData(int32_t log_type,
                      const std::string& game_client_id,
                      const std::string& play_app_id,
                      const std::string& room_id,
                      const std::string& data) override;
  void SendViewerCount(const std::string& room_group_id) override;
  void SendStatsLog(Conductor* conductor) override;
  int32_t state() const override {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return state_;
  }

  // ---- the tick --------------------------------------------------------------
  void OnMessage(rtc::Message* msg) override;
  // One pass of the tick without posting the next (tests).
  void RunTickPass();

  // ---- for the controller, the window and tests ------------------------------
  std::string user_id() const override {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return user_id_;
  }
  int32_t user_type() const override {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return 0;
  }
  const std::string& peer_id() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return peer_id_;
  }
  const std::string& country() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return country_;
  }
  const std::string& signaling_type() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return vesk_signaling_type_;
  }
  int32_t logout_reason() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return logout_reason_;
  }
  void set_logout_reason(int32_t reason) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    logout_reason_ = reason;
  }
  bool encryption_on() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return encryption_on_;
  }
  size_t pending_transactions() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return transactions_.size();
  }
  // The DeviceAlias of the last viewer that joined a room.
  std::string device_alias() const override {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return device_alias_;
  }

 private:
  enum : uint32_t { kTickMessage = 0, kLoginDeadlineMessage = 1 };

  int64_t NowMs() const;
  std::vector<uint8_t> Random(size_t count);
  std::string Service() const { return vesk_signaling_type_; }
  void DoConnect();
  void OnResolveResult(int error, const asio::ip::tcp::endpoint& address);
  void OnConnect();
  void OnRead(std::string_view bytes);
  void OnClose(int error);
  void ResetConnection();
  // Sends bytes of a whole message through the cipher; false when the socket
  // did not take them.
  bool SendBytes(std::string message);
  void LogSent(const std::string& command, const std::string& message, bool ok);
  // The reader's loop over the received bytes.
  void ParseReceived();

  void HandleRequestMsg(const std::string& body, int32_t sequence, const std::string& path);
  void HandleResponseMsg(int32_t sequence,
                         int32_t code,
                         const std::string& text,
                         const std::string& body);

  // Handshake steps.
  void SendHandshakeStart();
  void OnLoginTokenStart(int32_t code, const std::string& text, const XmlBody& xml);
  void OnTokenKeyData(int32_t code, const std::string& text, const XmlBody& xml);
  void OnLoginFinish(int32_t code, const std::string& text, const XmlBody& xml);
  void SendGeolocLookup();
  void SetSessionKeys(const SessionKeys& keys);
  // Reads the deployment's gateway key (setting `gateway_public_key`) into
  // `gateway_key_`; false, with the reason, when it is missing, malformed or
  // too weak to prove anything.
  bool LoadGatewayKey(std::string* error);
  void FailHandshake(const std::string& why);
  // Registration replies.
  void OnGeolocLookup(int32_t code, const std::string& text, const XmlBody& xml);
  void OnRegisterUser(int32_t code, const std::string& text, const XmlBody& xml, bool restore);
  void OnUnregisterUser();
  void OnGetUserInfo(int32_t code, const std::string& text, const XmlBody& xml);
  void StartTick();
  void SendToGame(Conductor* conductor, const std::vector<GameMessageRequest>& records);
  AccountStrings AccountTexts(const std::string& game_client_id);
  // Shared error handling of the smaller commands.
  void OnSharedError(const std::string& command,
                     int32_t code,
                     const std::string& text,
                     const XmlBody& xml);
  // Re-registers unless `clock` acted within the last 25 s.
  void ReRegisterOnce(std::optional<int64_t>* clock);

  // Room requests: sent with the room's id as context, their sequence kept
  // in the room.
  bool RoomRequest(Conductor* conductor, const std::string& command, const std::string& body);
  // Room replies: the Conductor is found by the request's context, and the
  // reply must answer the room's last request; null (and logged) for a room
  // that no longer exists or a reply to an earlier request.
  std::shared_ptr<Conductor> FindConductor(int32_t conductor_id);
  std::shared_ptr<Conductor> RoomOfReply(const Transaction& request, int32_t sequence);
  void OnCreateRoomGroup(const std::shared_ptr<Conductor>& conductor,
                         int32_t code,
                         const std::string& text,
                         const XmlBody& xml);
  void OnJoin(const std::shared_ptr<Conductor>& conductor,
              int32_t code,
              const std::string& text,
              const XmlBody& xml);
  void OnGetIceServers(const std::shared_ptr<Conductor>& conductor,
                       int32_t code,
                       const std::string& text,
                       const XmlBody& xml);
  void OnLeaveRoom(const std::shared_ptr<Conductor>& conductor);
  void OnDeleteRoomGroup(const std::shared_ptr<Conductor>& conductor);
  void OnRoomError(const std::shared_ptr<Conductor>& conductor,
                   const char* prefix,
                   std::optional<int64_t>* clock,
                   int32_t code,
                   const std::string& text,
                   const XmlBody& xml);
  void StateMismatch(const std::shared_ptr<Conductor>& conductor, int check);
  // Making or using the room failed (GRS_ERROR), and its way out: a room
  // that exists at the gateway goes back to waiting for a viewer at once,
  // its viewer's session closed; one the gateway never made is made again
  // after a pause (LeaveError, from the tick).
  void RoomFailed(Conductor* conductor);
  void LeaveError(Conductor* conductor);
  // The cleared notice of a failure to make the room, shown for the first
  // of the room's failures in a row only (a gateway that keeps refusing is
  // not brought to the user on every try).
  void NoticeOnce(Conductor* conductor);
  void RunGameStartSteps(Conductor* conductor);

  // Gateway requests.
  void HandleNotifySignaling(const XmlBody& xml, int32_t sequence, const std::string& path);
  void HandleRoomCommand(const std::string& command,
                         const XmlBody& xml,
                         int32_t sequence,
                         const std::string& path);
  void HandleUserLogout(const XmlBody& xml);
  void HandleAppData(const XmlBody& xml, int32_t sequence);
  void ReplyError(int32_t sequence, const std::string& reason);

  // Tick parts.
  void TickRoom(const std::shared_ptr<Conductor>& conductor,
                bool disconnecting,
                bool* pending,
                int64_t now);
  void TryMakeRoom(Conductor* conductor, bool group, int64_t now);
  void WatchRoom(Conductor* conductor, bool stats_due);
  void CheckDeadlines(int64_t now);
  // A room waiting for a reply whose request is no longer in flight (lost
  // with its connection, or past its deadline) takes the way the retry
  // rules give: made again, or back to GRS_INIT.
  bool RequestInFlight(const Conductor& conductor) const;
  void ResolveLostRequest(Conductor* conductor, int64_t now);
  void SendUnregister();
  void SendPeriodicReports();

  rtc::SequenceChecker sequence_checker_;
  IMWforPeerConnCli* const main_wnd_;
  GameLinkHooks game_link_;
  int64_t ice_timeout_ms_ = 8000;
  int login_deadline_ms_ = 30000;
  rtc::Thread* const thread_;
  LoginSource login_;
  std::string host_;
  int port_ = 0;
  std::string gateway_key_text_;
  std::optional<KeyBlob> gateway_key_;
  std::function<int64_t()> now_ms_;
  std::function<std::vector<uint8_t>(size_t)> random_;

  std::string country_;
  std::unique_ptr<rtc::AsyncResolver> resolver_;
  std::unique_ptr<rtc::AsyncTcpSocket> socket_;
  asio::ip::tcp::endpoint server_address_;
  int32_t sequence_ = 0;
  std::map<int32_t, Transaction> transactions_;
  // Bytes received and not yet cut into messages; once the cipher is on,
  // every byte here has passed the receive cipher already.
  std::string received_;
  // Changes whenever the connection ends, so the reader stops handing on
  // messages of a connection that a handler closed.
  uint64_t connection_generation_ = 0;
  bool re_register_pending_ = false;
  bool encryption_on_ = false;
  Rc4 send_cipher_;
  Rc4 receive_cipher_;
  State state_ = STATE_NOT_STARTED;
  std::string user_id_;
  std::string peer_id_;
  std::string vesk_signaling_type_;
  std::vector<uint8_t> client_random_;
  std::vector<uint8_t> premaster_secret_;
  std::vector<uint8_t> server_random_;
  int32_t logout_reason_ = kLogoutNone;
  std::string device_alias_;

  // Tick state.
  bool tick_scheduled_ = false;
  std::optional<int64_t> stats_clock_;
  std::optional<int64_t> report_clock_;
  std::optional<int64_t> ping_clock_;
  std::optional<int64_t> scan_clock_;
  // The UnregisterUser of this disconnect went out at this time.
  std::optional<int64_t> unregister_sent_ms_;
  // Re-registration clocks: CreateRoomGroup, Join/AddRoom, other commands,
  // ReRegisterUser requests.
  std::optional<int64_t> reregister_group_clock_;
  std::optional<int64_t> reregister_room_clock_;
  std::optional<int64_t> reregister_shared_clock_;
  std::optional<int64_t> reregister_request_clock_;
  // Accounts whose details were asked (user id → time asked), and those
  // the gateway answered (not asked again in this login).
  std::map<std::string, int64_t> user_info_asked_;
  std::set<std::string> user_info_answered_;

  // The quality report's process-wide memory (all rooms).
  int32_t stats_frame_rate_ = 0;
  int32_t stats_repeat_ = 0;
  int32_t stats_width_ = 0;
  int32_t stats_height_ = 0;
  int32_t stats_class_ = 0;
};

// The body texts that go into requests, escaped.
std::string BuildUnregisterUserBody(int32_t logout_reason);

}  // namespace vesk
