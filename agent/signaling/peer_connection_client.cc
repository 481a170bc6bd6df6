#include "agent/signaling/peer_connection_client.h"

#include <tinyxml2.h>

#include <chrono>

#include "agent/conductor/conductor.h"
#include "agent/signaling/signaling_text.h"
#include "agent/signaling/xml_text.h"
#include "agent/startup/startup_values.h"
#include "common/src/base64.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "rtc/base/ui_loop.h"

namespace vesk {
namespace {

// Text ids of the user's notices.
constexpr int kMaintenanceTextId = 1;
constexpr int kLoginRefusedTextId = 50;

void Pending(std::string_view text) {
  SetPendingMessage(platform::Utf8ToUtf16(text));
}

void PendingText(int id) {
  SetPendingMessage(GetLocalizedText(id));
}

std::string ConnectBody() {
  return "<Connect>\n<Address>127.0.0.1</Address>\n<Process>7777</Process>\n"
         "<ConnType>400</ConnType>\n<Build>1001</Build>\n<Program>2201</Program>\n</Connect>\n";
}

void LogResponseError(int32_t code, const XmlBody& xml, const std::string& text) {
  LOG_MAIN << "ResponseCode error: " << code << " " << xml.error() << text;
}

}  // namespace

std::string StateToString(int32_t value) {
  return EnumToString<State>(value);
}

PeerConnectionClient::PeerConnectionClient(IMWforPeerConnCli* main_wnd)
    : main_wnd_(main_wnd),
      thread_(rtc::Thread::Current() ? rtc::Thread::Current() : rtc::Thread::WrapCurrent()),
      host_(Settings().host),
      port_(Settings().port),
      gateway_key_text_(Settings().gateway_public_key),
      vesk_signaling_type_(Settings().signaling_type) {
  main_wnd_->RegisterClient(this);
}

PeerConnectionClient::~PeerConnectionClient() {
  if (socket_)
    socket_->Close();
  if (resolver_)
    resolver_->Destroy();
}

int64_t PeerConnectionClient::NowMs() const {
  if (now_ms_)
    return now_ms_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<uint8_t> PeerConnectionClient::Random(size_t count) {
  return random_ ? random_(count) : RandomBytes(count);
}

// ---- connection -------------------------------------------------------------

void PeerConnectionClient::Connect() {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  logout_reason_ = kLogoutNone;
  if (state_ != STATE_NOT_STARTED && state_ != STATE_FAILOVER &&
      state_ != State::STATE_NOT_CONNECTED)
    return;
  if (!login_.token || login_.token->empty()) {
    LOG_MAIN << "no login info authNToken_ is empty!!";
    Pending("no login info");
    return;
  }
  // Without a key that can prove the gateway, any peer could pose as it:
  // the sign-in stops before a byte goes out. The person is told why: no
  // sign-in can succeed until the deployment's setting is mended.
  std::string key_error;
  if (!LoadGatewayKey(&key_error)) {
    LOG_MAIN << "Error: Sign-in stopped: " << key_error;
    login_.token->clear();
    if (state_ != STATE_FAILOVER)
      state_ = State::STATE_NOT_CONNECTED;
    Pending("Login Failed\n" + key_error);
    main_wnd_->RefreshPage();
    return;
  }
  user_info_answered_.clear();
  state_ = state_ == STATE_FAILOVER ? STATE_CONNECTING_FAILOVER : STATE_CONNECTING;
  thread_->Clear(this, kLoginDeadlineMessage);
  thread_->PostDelayed(RTC_FROM_HERE, login_deadline_ms_, this, kLoginDeadlineMessage);
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(host_, ec);
  if (!ec) {
    server_address_ = asio::ip::tcp::endpoint(address, static_cast<uint16_t>(port_));
    DoConnect();
    return;
  }
  resolver_ = std::make_unique<rtc::AsyncResolver>(thread_->io_context());
  resolver_->Start(host_, static_cast<uint16_t>(port_),
                   [this](int error, const asio::ip::tcp::endpoint& resolved) {
                     OnResolveResult(error, resolved);
                   });
}

void PeerConnectionClient::OnResolveResult(int error, const asio::ip::tcp::endpoint& address) {
  if (error) {
    LOG_MAIN << "Resolver error: " << error;
    PendingText(kMaintenanceTextId);
    resolver_.reset();
    state_ = State::STATE_NOT_CONNECTED;
    return;
  }
  server_address_ = address;
  DoConnect();
}

void PeerConnectionClient::DoConnect() {
  socket_ = std::make_unique<rtc::AsyncTcpSocket>(thread_->io_context());
  socket_->on_connect = [this] { OnConnect(); };
  socket_->on_read = [this](std::string_view bytes) { OnRead(bytes); };
  socket_->on_close = [this](int error) { OnClose(error); };
  if (!socket_->Connect(server_address_)) {
    LOG_MAIN << "Failed to connect to relvon";
    PendingText(kMaintenanceTextId);
    state_ = State::STATE_NOT_CONNECTED;
    return;
  }
  socket_->SetSendBuffer(kSendBufferBytes);
}

void PeerConnectionClient::OnConnect() {
  LOG_MAIN << "Relvon connected(" << socket_->remote_text() << ") " << rtc::GetCurrentThreadId();
  state_ = state_ == STATE_CONNECTING ? STATE_DOING_AUTH : STATE_DOING_AUTH_FAILOVER;
  received_.clear();
  encryption_on_ = false;
  // Replies of an earlier connection cannot arrive on this one.
  transactions_.clear();
  SendHandshakeStart();
}

void PeerConnectionClient::OnClose(int error) {
  if (error == rtc::kWsaConnRefused) {
    LOG_MAIN << "Relvon connection refused";
  } else {
    LOG_MAIN << "Relvon socket closed, GLE:" << 0 << "SE:" << error;
    if (error != 0) {
      // A connection lost before the registration has nothing to restore.
      if (!peer_id_.empty()) {
        LOG_MAIN << "STATE_FAILOVERING";
        state_ = STATE_FAILOVER;
      }
      main_wnd_->SaveErrorCode(error);
    }
  }
  ++connection_generation_;
  StopClient();
}

void PeerConnectionClient::StopClient() {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  LOG_MAIN << "PeerConnectionClient::StopClient, state_=" << StateToString(state_);
  const State entry = state_;
  if (entry == STATE_NOT_STARTED || entry == State::STATE_NOT_CONNECTED)
    return;
  const bool open = socket_ && socket_->state() != rtc::AsyncTcpSocket::kClosed;
  if (entry == State::STATE_CONNECTED || entry == State::STATE_DISCONNECTING) {
    if (open) {
      if (state_ != State::STATE_DISCONNECTING) {
        state_ = State::STATE_DISCONNECTING;
        unregister_sent_ms_.reset();
        // The tick winds the rooms down; it may have ended already.
        StartTick();
      }
      return;
    }
    ResetConnection();
    return;
  }
  if (open) {
    LOG_MAIN << "Closing relvon_socket1(" << socket_->remote_text() << ")";
    socket_->Close();
    ++connection_generation_;
  }
  // The token is not kept once a login attempt is over.
  if (login_.token && (entry == STATE_DOING_AUTH || entry == STATE_DOING_AUTH_FAILOVER))
    login_.token->clear();
  ResetConnection();
  if (entry == STATE_CONNECTING || entry == STATE_CONNECTING_FAILOVER)
    PendingText(kMaintenanceTextId);
  else if (entry == STATE_DOING_AUTH || entry == STATE_DOING_AUTH_FAILOVER)
    Pending("Login Failed");
}

void PeerConnectionClient::ResetConnection() {
  if (resolver_) {
    resolver_->Destroy();
    resolver_.reset();
  }
  thread_->Clear(this, kLoginDeadlineMessage);
  transactions_.clear();
  encryption_on_ = false;
  if (state_ != STATE_FAILOVER) {
    state_ = State::STATE_NOT_CONNECTED;
    // The registration ended with the connection: a later connection has
    // nothing to restore.
    peer_id_.clear();
    main_wnd_->ClearConductors();
  }
  main_wnd_->RefreshPage();
}

// ---- writer -----------------------------------------------------------------

bool PeerConnectionClient::SendBytes(std::string message) {
  if (!socket_ || message.size() > kMaxStsMessageSize)
    return false;
  if (encryption_on_)
    send_cipher_.Apply(&message);
  return socket_->Send(message);
}

void PeerConnectionClient::LogSent(const std::string& command,
                                   const std::string& message,
                                   bool ok) {
  if (ok) {
    if (command == "Ping")
      LOG_PING << "Message sent: " << RedactSecrets(message);
    else
      LOG_PACKET << "Message sent: " << RedactSecrets(message);
    return;
  }
  LOG_MAIN << "Error: Sending message failed";
  LOG_PACKET << "Sending message failed(-1/" << message.size() << ") " << RedactSecrets(message);
}

bool PeerConnectionClient::Request(const std::string& service,
                                   const std::string& command,
                                   const std::string& body,
                                   int32_t context,
                                   bool reply_expected) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  std::optional<int32_t> sequence;
  if (reply_expected) {
    sequence = NextSequence();
    transactions_[*sequence] = Transaction{service, command, "", context, NowMs()};
  }
  std::string message = BuildStsRequest(service, command, sequence, body);
  const bool ok = SendBytes(message);
  LogSent(command, message, ok);
  return ok;
}

void PeerConnectionClient::SendRequest(const std::string& service,
                                       const std::string& command,
                                       const std::string& body,
                                       int32_t context,
                                       bool reply_expected) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  Request(service, command, body, context, reply_expected);
}

void PeerConnectionClient::SendReply(int32_t sequence,
                                     const std::string& code,
                                     const std::string& text) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (sequence == 0)
    return;
  // The text may name what the gateway sent (a command): one line only, or
  // it would start header lines of its own.
  std::string message = BuildStsReply(sequence, code, OneLine(text));
  const bool ok = SendBytes(message);
  LogSent("", message, ok);
}

// ---- reader -----------------------------------------------------------------

void PeerConnectionClient::OnRead(std::string_view bytes) {
  if (Settings().log_level > 1)
    LOG_MAIN << "PeerConnectionClient::OnRead " << bytes.size() << " bytes";
  const size_t start = received_.size();
  received_.append(bytes);
  if (encryption_on_) {
    receive_cipher_.Apply(reinterpret_cast<uint8_t*>(received_.data()) + start,
                          received_.size() - start);
  }
  ParseReceived();
}

void PeerConnectionClient::ParseReceived() {
  const uint64_t generation = connection_generation_;
  while (!received_.empty() && generation == connection_generation_) {
    StsMessage message;
    StsScan scan = ScanStsMessage(received_, &message);
    if (scan.result == StsScanResult::kIncomplete)
      return;
    if (scan.result == StsScanResult::kMalformed) {
      LOG_PACKET << "Invalid message red(" << received_.size()
                 << " bytes): " << RedactSecrets(received_.substr(0, 512));
      LOG_MAIN << "Unknown Packet Read: " << scan.error;
      // Nothing behind a broken message can be found again: the connection ends.
      received_.clear();
      if (socket_)
        socket_->Close();
      ++connection_generation_;
      StopClient();
      return;
    }
    LOG_PACKET << "Valid message red(" << scan.length
               << " bytes): " << RedactSecrets(std::string_view(received_).substr(0, scan.length));
    received_.erase(0, scan.length);
    if (message.is_request)
      HandleRequestMsg(message.body, message.sequence, message.path);
    else
      HandleResponseMsg(message.sequence, message.status_code, message.status_text, message.body);
  }
}

// ---- login handshake --------------------------------------------------------

void PeerConnectionClient::SendHandshakeStart() {
  std::string connect = BuildStsRequest("Sts", "Connect", std::nullopt, ConnectBody());
  if (!SendBytes(connect)) {
    LOG_MAIN << "Sending msg failed(" << 1544 << ")";
    StopClient();
    return;
  }
  const int32_t sequence = NextSequence();
  transactions_[sequence] = Transaction{"Auth", "LoginTokenStart", "", 0, NowMs()};
  client_random_ = Random(32);
  std::string body =
      "<Request><ClientRand>" + Base64Encode(client_random_) + "</ClientRand></Request>\r\n";
  if (!SendBytes(BuildStsRequest("Auth", "LoginTokenStart", sequence, body))) {
    LOG_MAIN << "Sending msg failed(" << 1569 << ")";
    StopClient();
  }
}

void PeerConnectionClient::FailHandshake(const std::string& why) {
  LOG_MAIN << "Error: " << why;
  LOG_MAIN << "Encryption error";
  StopClient();
}

void PeerConnectionClient::OnLoginTokenStart(int32_t code,
                                             const std::string& text,
                                             const XmlBody& xml) {
  if (code != 200) {
    LogResponseError(code, xml, text);
    LOG_MAIN << "LoginTokenStart failed";
    StopClient();
    return;
  }
  if (!gateway_key_)
    return FailHandshake("no gateway key");
  auto decode = [&](const char* name) -> std::optional<std::vector<uint8_t>> {
    std::string field = xml.Text(name);
    if (field.empty())
      return std::nullopt;
    auto bytes = Base64DecodeBytes(field, name);
    if (!bytes || bytes->empty() || bytes->size() > kMaxKeyMaterial)
      return std::nullopt;
    return bytes;
  };
  auto server_random = decode("ServerRand");
  auto server_key_blob = decode("ServerPublicKey");
  auto signature = decode("ServerSignature");
  if (!server_random || !server_key_blob || !signature)
    return FailHandshake(
        "LoginTokenStart reply without a usable ServerRand, ServerPublicKey or "
        "ServerSignature");
  std::string error;
  std::optional<KeyBlob> server_key = ParseKeyBlob(*server_key_blob, &error);
  if (!server_key)
    return FailHandshake("ServerPublicKey: " + error);
  // The premaster and the token are raised unpadded: with a small exponent
  // anyone could take their root.
  if (!HasSafeExponent(*server_key))
    return FailHandshake("ServerPublicKey: public exponent below 65537");
  if (!VerifyServerKey(*server_key_blob, *signature, *gateway_key_))
    return FailHandshake("the gateway's session key is not proven by the gateway key");
  server_random_ = *server_random;
  LOG_MAIN << "Info: Gateway session key: exponent " << server_key->e.size() << " bytes, modulus "
           << server_key->n.size() * 8 << " bits";

  const std::string& token = login_.token ? *login_.token : std::string();
  if (token.empty() || token.size() > kMaxKeyMaterial)
    return FailHandshake("login token missing or longer than 512 bytes");
  premaster_secret_ = {3, 3};
  std::vector<uint8_t> random = Random(46);
  premaster_secret_.insert(premaster_secret_.end(), random.begin(), random.end());
  std::vector<uint8_t> premaster_out;
  std::vector<uint8_t> token_out;
  if (RsaPublicEncrypt(*server_key, premaster_secret_, &premaster_out) != 0 ||
      RsaPublicEncrypt(*server_key,
                       std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()),
                       &token_out) != 0)
    return FailHandshake("RSA operation failed");

  const int32_t sequence = NextSequence();
  transactions_[sequence] = Transaction{"Auth", "TokenKeyData", "", 0, NowMs()};
  std::string body = "<Request><PremasterSecret>" + Base64Encode(premaster_out) +
                     "</PremasterSecret><AuthnToken>" + Base64Encode(token_out) +
                     "</AuthnToken><AppId>" +
                     XmlEscape(GetConfigString("login_app_id", GetTargetAppId())) +
                     "</AppId><AuthProviderCode/></Request>\r\n";
  if (!SendBytes(BuildStsRequest("Auth", "TokenKeyData", sequence, body))) {
    LOG_MAIN << "Sending msg failed(" << 1865 << ")";
    StopClient();
  }
}

bool PeerConnectionClient::LoadGatewayKey(std::string* error) {
  gateway_key_.reset();
  if (gateway_key_text_.empty()) {
    *error = "No gateway key in config(key: gateway_public_key)";
    return false;
  }
  // "config.ini" keeps what follows a line's last '=', so the key is written
  // there without its base64 padding; it is put back here.
  std::string key_text = gateway_key_text_;
  while (key_text.size() % 4 != 0)
    key_text += '=';
  std::optional<std::vector<uint8_t>> blob = Base64DecodeBytes(key_text, "gateway_public_key");
  std::string why = "not base64";
  std::optional<KeyBlob> key;
  if (blob)
    key = ParseKeyBlob(*blob, &why);
  if (!key) {
    *error = "Malformed gateway key in config(key: gateway_public_key): " + why;
    return false;
  }
  // With a small exponent the proof can be forged (a 2048-bit modulus and
  // e up to 15 let anyone write a signature for any session key).
  if (!HasSafeExponent(*key)) {
    *error = "Gateway key in config(key: gateway_public_key) refused: public exponent below 65537";
    return false;
  }
  gateway_key_ = std::move(key);
  return true;
}

void PeerConnectionClient::SetSessionKeys(const SessionKeys& keys) {
  send_cipher_.SetKey(keys.send);
  receive_cipher_.SetKey(keys.receive);
  encryption_on_ = true;
  // Bytes that arrived behind the reply that switched the cipher on are
  // enciphered already: they are deciphered now and parsed in this pass.
  receive_cipher_.Apply(&received_);
}

void PeerConnectionClient::OnTokenKeyData(int32_t code,
                                          const std::string& text,
                                          const XmlBody& xml) {
  if (code != 200) {
    LogResponseError(code, xml, text);
    LOG_MAIN << "TokenKeyData failed";
    StopClient();
    return;
  }
  SetSessionKeys(DeriveKeyMaterial(server_random_, client_random_, premaster_secret_));
  if (login_.token)
    login_.token->clear();
  Request("Auth", "LoginFinish", "<Request></Request>\n", 0);
}

void PeerConnectionClient::OnLoginFinish(int32_t code,
                                         const std::string& text,
                                         const XmlBody& xml) {
  if (code != 200) {
    LogResponseError(code, xml, text);
    LOG_MAIN << "LoginFinish failed";
    if (code == 400) {
      main_wnd_->ClearLoginState();
      logout_reason_ = kLogoutLoginRefused;
      StopClient();
      PendingText(kLoginRefusedTextId);
    } else {
      StopClient();
    }
    return;
  }
  user_id_ = xml.Text("UserId");
  if (user_id_.empty()) {
    LOG_MAIN << "LoginFinish failed";
    StopClient();
    return;
  }
  SendGeolocLookup();
}

// ---- replies ------------------------------------------------------------------

void PeerConnectionClient::HandleResponseMsg(int32_t sequence,
                                             int32_t code,
                                             const std::string& text,
                                             const std::string& body) {
  auto it = transactions_.find(sequence);
  if (it == transactions_.end()) {
    LOG_MAIN << "Not found in TransactionMap(" << sequence << ")";
    return;
  }
  const Transaction transaction = it->second;
  transactions_.erase(it);
  XmlBody xml(body);
  const std::string& service = transaction.service;
  const std::string& command = transaction.command;
  auto not_implemented = [&] {
    LOG_MAIN << "Reply not implemented (/" << service << "/" << command << ")";
  };
  if (service == "Auth") {
    if (command == "LoginTokenStart")
      OnLoginTokenStart(code, text, xml);
    else if (command == "TokenKeyData")
      OnTokenKeyData(code, text, xml);
    else if (command == "LoginFinish")
      OnLoginFinish(code, text, xml);
    else
      not_implemented();
  } else if (service == "Geoloc") {
    if (command == "Lookup")
      OnGeolocLookup(code, text, xml);
    else
      not_implemented();
  } else if (service == vesk_signaling_type_) {
    const bool room_reply = command == "GetIceServers" || command == "Join" ||
                            command == "AddRoom" || command == "CreateRoomGroup" ||
                            command == "LeaveRoom" || command == "RemoveRoom" ||
                            command == "DeleteRoomGroup";
    std::shared_ptr<Conductor> room = room_reply ? RoomOfReply(transaction, sequence) : nullptr;
    if (room_reply && !room) {
      // logged: the room is gone, or the reply answers an earlier request
    } else if (command == "RegisterUser" || command == "RestoreUser") {
      OnRegisterUser(code, text, xml, command == "RestoreUser");
    } else if (command == "GetIceServers") {
      OnGetIceServers(room, code, text, xml);
    } else if (command == "Join" || command == "AddRoom") {
      OnJoin(room, code, text, xml);
    } else if (command == "CreateRoomGroup") {
      OnCreateRoomGroup(room, code, text, xml);
    } else if (command == "LeaveRoom" || command == "RemoveRoom") {
      OnLeaveRoom(room);
    } else if (command == "DeleteRoomGroup") {
      OnDeleteRoomGroup(room);
    } else if (command == "UnregisterUser") {
      OnUnregisterUser();
    } else if (command == "VerifySecurityCode") {
      if (code == 200) {
        main_wnd_->OnRequestResult(200, 0);
      } else if (const XmlElement* root = xml.root()) {
        int32_t number = 0;
        const char* value = root->Attribute("code");
        if (!value)
          value = root->Attribute("CODE");
        if (value && ParseDecimal(value, &number))
          main_wnd_->OnRequestResult(code, number);
      }
    } else if (command == "SendMessage" || command == "SetLogData" || command == "UpdateRoom" ||
               command == "UpdateRoomGroup" || command == "SetAgentInfo") {
      OnSharedError(command, code, text, xml);
    } else {
      not_implemented();
    }
  } else if (service == "VeskPush") {
    if (command != "RequestPush")
      not_implemented();
  } else if (service == "Account") {
    if (command == "GetUserInfo")
      OnGetUserInfo(code, text, xml);
  } else {
    not_implemented();
  }
}

void PeerConnectionClient::OnSharedError(const std::string& command,
                                         int32_t code,
                                         const std::string& text,
                                         const XmlBody& xml) {
  if (code == 200)
    return;
  const int32_t number = xml.ErrorNumber();
  LOG_MAIN << command << ":ResponseCode error: " << code << " " << xml.error() << text
           << ", ErrorCode:" << number;
  if (number == 25796)
    ReRegisterOnce(&reregister_shared_clock_);
}

void PeerConnectionClient::ReRegisterOnce(std::optional<int64_t>* clock) {
  // A logout in progress ends as a logout.
  if (state_ != State::STATE_CONNECTED) {
    LOG_MAIN << "Warning: Not registering again in " << StateToString(state_);
    return;
  }
  const int64_t now = NowMs();
  if (*clock && now - **clock <= 25000)
    return;
  *clock = now;
  main_wnd_->ClearConductors();
  SendRegisterUser();
}

// ---- registration and account commands ---------------------------------------

void PeerConnectionClient::SendGeolocLookup() {
  Request("Geoloc", "Lookup",
          "<Request><NetAddress>myself</NetAddress><Country/><City/><Region/></Request>\n", 0);
}

void PeerConnectionClient::OnGeolocLookup(int32_t code,
                                          const std::string& text,
                                          const XmlBody& xml) {
  if (code != 200) {
    LogResponseError(code, xml, text);
    StopClient();
    Pending("Geoloc Lookup failed " + std::to_string(code));
    return;
  }
  std::string country = xml.Text("Country");
  if (country.empty()) {
    StopClient();
    Pending("Geoloc Lookup failed " + std::to_string(code));
    return;
  }
  country_ = country;
  if (state_ == STATE_DOING_AUTH_FAILOVER)
    SendRestoreUser();
  else
    SendRegisterUser();
}

bool PeerConnectionClient::SendRegisterUser() {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  // The registration names this PC and the user: it goes only to a gateway
  // that has proven its key, under the session cipher.
  if (!encryption_on_ || user_id_.empty()) {
    LOG_MAIN << "Error: RegisterUser not sent: the gateway has not proven its key ("
             << StateToString(state_) << ")";
    return false;
  }
  const int reason = main_wnd_->TakeErrorCode();
  std::string app_type = "vesk";
  const std::string label = platform::Utf16ToUtf8(VersionLabel());
  const size_t blank = label.find(' ');
  app_type += blank == std::string::npos ? label : label.substr(blank);
  app_type = CutUtf8(app_type, 64);
  const std::string alias = CutUtf8(platform::Utf16ToUtf8(ComputerNameText()), 256);
  std::string body = "<Request>\n";
  body += "<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<ClientOsType>" + XmlEscape(Settings().os_version_text) + "</ClientOsType>\n";
  body += "<ClientAppType>" + XmlEscape(app_type) + "</ClientAppType>\n";
  body += "<DeviceAlias>" + XmlEscape(alias) + "</DeviceAlias>\n";
  body += "<Country>" + XmlEscape(country_) + "</Country>\n";
  body += "<DeviceId>" + XmlEscape(GetDeviceKey(GetMacAddressHex())) + "</DeviceId>\n";
  if (reason > 0)
    body += "<ReasonCode>" + std::to_string(reason) + "</ReasonCode>\n";
  body += "<MultiStreaming>false</MultiStreaming>\n</Request>\n";
  LOG_MAIN << "PeerConnectionClient::SendRegisterUser(" << __LINE__ << ") command : " << Service()
           << " - RegisterUser";
  return Request(Service(), "RegisterUser", body, 0);
}

bool PeerConnectionClient::SendRestoreUser() {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (!encryption_on_ || user_id_.empty()) {
    LOG_MAIN << "Error: RestoreUser not sent: the gateway has not proven its key ("
             << StateToString(state_) << ")";
    return false;
  }
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n<PeerId>" +
                     XmlEscape(peer_id_) + "</PeerId>\n</Request>\n";
  LOG_MAIN << "PeerConnectionClient::SendRestoreUser(" << __LINE__ << ") command : " << Service()
           << " - RestoreUser";
  return Request(Service(), "RestoreUser", body, 0);
}

void PeerConnectionClient::OnRegisterUser(int32_t code,
                                          const std::string& text,
                                          const XmlBody& xml,
                                          bool restore) {
  const char* name = restore ? "RestoreUser failed " : "RegisterUser failed ";
  if (code != 200) {
    LogResponseError(code, xml, text);
    StopClient();
    Pending(name + std::to_string(code));
    return;
  }
  if (state_ == State::STATE_DISCONNECTING) {
    // A registration sent before the logout began: the logout goes on.
    LOG_MAIN << "Warning: " << (restore ? "RestoreUser" : "RegisterUser")
             << " answered while logging out; the logout goes on";
    return;
  }
  if (!restore && xml.Has("PeerId"))
    peer_id_ = xml.Text("PeerId");
  state_ = State::STATE_CONNECTED;
  thread_->Clear(this, kLoginDeadlineMessage);
  LOG_MAIN << "Info: Signed in to the gateway (user " << user_id_ << ")";
  StartTick();
  main_wnd_->RefreshPage();
  if (restore)
    return;
  if (re_register_pending_) {
    re_register_pending_ = false;
    for (const auto& [key, account] : main_wnd_->GetAccounts()) {
      if (account.is_launcher)
        SendAgentInfo(account.email, account.name, account.type, account.enabled ? 1 : 0, key,
                      account.display_name);
    }
  }
  SendSetLogData(15, user_id_, "", "", "");
}

void PeerConnectionClient::StartTick() {
  // One chain of passes only, however often the client registers again.
  thread_->Clear(this, kTickMessage);
  thread_->PostDelayed(RTC_FROM_HERE, kFirstTickDelayMs, this, kTickMessage);
  tick_scheduled_ = true;
}

void PeerConnectionClient::SendToGame(Conductor* conductor,
                                      const std::vector<GameMessageRequest>& records) {
  if (game_link_.game_link)
    game_link_.game_link->SendToGame(conductor, records);
}

AccountStrings PeerConnectionClient::AccountTexts(const std::string& game_client_id) {
  AccountStrings texts;
  main_wnd_->GetAccountStrings(game_client_id, &texts.login_name, &texts.user_name,
                               &texts.auth_provider_code, &texts.display_name);
  return texts;
}

void PeerConnectionClient::OnUnregisterUser() {
  LOG_MAIN << "PeerConnectionClient::OnMessage, closing relvon_socket("
           << (socket_ ? socket_->remote_text() : std::string()) << ")";
  if (socket_ && socket_->state() != rtc::AsyncTcpSocket::kClosed)
    socket_->Close();
  ++connection_generation_;
  if (resolver_) {
    resolver_->Destroy();
    resolver_.reset();
  }
  unregister_sent_ms_.reset();
  transactions_.clear();
  encryption_on_ = false;
  state_ = State::STATE_NOT_CONNECTED;
  // Unregistered: the next login registers anew, whatever happens to it.
  peer_id_.clear();
  main_wnd_->ClearConductors();
  main_wnd_->RefreshPage();
}

void PeerConnectionClient::SendAgentInfo(const std::string& email,
                                         const std::u16string& name,
                                         int32_t type,
                                         int32_t proxy_status,
                                         const std::string& user_id,
                                         const std::string& display_name) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (state_ != State::STATE_CONNECTED)
    return;
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<UserId>" + XmlEscape(user_id_) + "</UserId>\n";
  body += "<ProxyStatus>" + std::string(proxy_status ? "1" : "0") + "</ProxyStatus>\n";
  body += "<ClientLoginName>" + XmlEscape(email) + "</ClientLoginName>\n";
  body += "<ClientUserName>" + XmlEscape(CutUtf8(platform::Utf16ToUtf8(name), 511)) +
          "</ClientUserName>\n";
  body += "<ClientAuthProviderCode>" + XmlEscape(AuthProviderDisplayName(type)) +
          "</ClientAuthProviderCode>\n";
  body += "<ClientUserId>" + XmlEscape(user_id) + "</ClientUserId>\n";
  body += "<ClientDisplayName>" + XmlEscape(display_name) + "</ClientDisplayName>\n";
  body += "</Request>\n";
  LOG_MAIN << "PeerConnectionClient::SendAgentInfo(" << __LINE__ << ") command : " << Service()
           << " - SetAgentInfo";
  Request(Service(), "SetAgentInfo", body, 0);
}

bool PeerConnectionClient::SendGetUserInfo(const std::string& user_id) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  user_info_asked_[user_id] = NowMs();
  return Request(
      "Account", "GetUserInfo",
      "<Request><UserId>" + XmlEscape(user_id) + "</UserId><ExternalAccount/></Request>\r\n", 0);
}

void PeerConnectionClient::OnGetUserInfo(int32_t code,
                                         const std::string& text,
                                         const XmlBody& xml) {
  if (code != 200) {
    LogResponseError(code, xml, text);
    return;
  }
  if (!xml.ok()) {
    LOG_MAIN << "Error: GetUserInfo reply refused: the body is no XML (" << xml.error() << ")";
    return;
  }
  const std::string user_id = xml.Text("UserId");
  if (user_id.empty()) {
    LOG_MAIN << "Error: GetUserInfo reply refused: it names no UserId";
    return;
  }
  user_info_asked_.erase(user_id);
  user_info_answered_.insert(user_id);
  const std::string login_name = xml.Text("LoginName");
  const bool validated = xml.Text("IsLoginNameValidated") == "1";
  const XmlElement* external = Child(xml.root(), "ExternalAccount");
  const std::string provider = validated ? "" : ElementText(Child(external, "AuthProviderCode"));
  std::u16string name =
      CutUtf16(platform::Utf8ToUtf16(ElementText(Child(external, "ExternalAccountName"))), 256);
  if (name.empty())
    name = CutUtf16(platform::Utf8ToUtf16(xml.Text("UserName")), 256);
  AccountMap& accounts = main_wnd_->GetAccounts();
  auto it = accounts.find(user_id);
  if (it == accounts.end()) {
    LOG_MAIN << "Warning: GetUserInfo reply for " << user_id
             << ", which is no saved account; ignored";
    return;
  }
  AccountInfo& account = it->second;
  account.email = login_name;
  account.maskedEmail = MaskEmail(login_name);
  account.name = name;
  account.type = AccountProviderCode(provider, login_name);
  account.time = FormatLocalTime();
  account.time_stamp_msec = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  account.display_name = CutUtf8(
      main_wnd_->MakeAccountDisplayName(account.type, account.maskedEmail, name, false), 256);
  main_wnd_->SendSelectedAccountInfo(user_id);
}

int PeerConnectionClient::SendVerifySecurityCode(const std::string& code) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (state_ != State::STATE_CONNECTED)
    return 0;
  std::string body = "<Request>\n<UserId>" + XmlEscape(user_id_) +
                     "</UserId>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n"
                     "<DeviceKey>" +
                     XmlEscape(GetDeviceKey(GetMacAddressHex())) + "</DeviceKey>\n<SecurityCode>" +
                     XmlEscape(code) + "</SecurityCode>\n</Request>\n";
  return Request(Service(), "VerifySecurityCode", body, 0) ? 1 : 0;
}

void PeerConnectionClient::SendRequestPush(const std::string& play_app_id,
                                           const std::string& game_client_id,
                                           uint32_t category,
                                           const std::string& title,
                                           const std::string& body_text) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (state_ != State::STATE_CONNECTED)
    return;
  std::string body = "<Request>\n<UserId>" + XmlEscape(user_id_) + "</UserId>\n<PlayAppId>" +
                     XmlEscape(play_app_id) + "</PlayAppId>\n<GameClientId>" +
                     XmlEscape(game_client_id) + "</GameClientId>\n<Category>" +
                     std::to_string(category) + "</Category>\n<Title>" + XmlEscape(title) +
                     "</Title>\n<Body>" + XmlEscape(body_text) + "</Body>\n</Request>\n";
  Request("VeskPush", "RequestPush", body, 0);
}

bool PeerConnectionClient::SendLogoutMyClient() {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  return Request("Auth", "LogoutMyClient", "<Request></Request>\n", 0);
}

}  // namespace vesk
