#include "agent/signaling/proxy_connection_client.h"

#include "agent/login/peer_check.h"
#include "agent/signaling/proxy_packet.h"
#include "common/src/config_values.h"
#include "common/src/logger.h"

namespace vesk {

ProxyConnectionClient::ProxyConnectionClient(IMWforProxyConnCli* main_wnd, int port)
    : main_wnd_(main_wnd),
      thread_(rtc::Thread::Current() ? rtc::Thread::Current() : rtc::Thread::WrapCurrent()),
      port_(port ? port : Settings().proxy_port),
      peer_check_([](int fd) { return IsPeerOfCurrentUser(fd); }) {
  main_wnd_->RegisterClient(this);
  thread_->PostDelayed(RTC_FROM_HERE, kReconnectCheckMs, this, kReconnectMessage);
  Connect();
}

ProxyConnectionClient::~ProxyConnectionClient() {
  if (socket_)
    socket_->Close();
}

void ProxyConnectionClient::Connect() {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  socket_ = std::make_unique<rtc::AsyncTcpSocket>(thread_->io_context());
  socket_->on_connect = [this] { OnConnect(); };
  socket_->on_read = [this](std::string_view bytes) { OnRead(bytes); };
  socket_->on_close = [this](int error) { OnClose(error); };
  asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port_));
  if (!socket_->Connect(address))
    LOG_MAIN << "Failed to connect to proxy";
}

void ProxyConnectionClient::CloseSocket() {
  if (socket_ && socket_->state() != rtc::AsyncTcpSocket::kClosed)
    socket_->Close();
  received_.clear();
}

void ProxyConnectionClient::OnConnect() {
  if (peer_check_ && !peer_check_(socket_->native_handle())) {
    if (!refused_peer_logged_)
      LOG_MAIN << "Error: The program listening on 127.0.0.1:" << port_
               << " is not this user's; the proxy link stays closed";
    refused_peer_logged_ = true;
    CloseSocket();
    return;
  }
  refused_peer_logged_ = false;
  LOG_MAIN << "Proxy connected(" << socket_->remote_text() << ")";
  received_.clear();
  if (socket_->Send(BuildProxyHello(++sequence_))) {
    thread_->Clear(this, kKeepAliveMessage);
    thread_->PostDelayed(RTC_FROM_HERE, kKeepAliveMs, this, kKeepAliveMessage);
  } else {
    LOG_MAIN << "Proxy::Sending msg failed(" << 121 << ")";
    CloseSocket();
  }
}

void ProxyConnectionClient::OnMessage(rtc::Message* msg) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (msg->message_id == kReconnectMessage) {
    if (!socket_ || socket_->state() == rtc::AsyncTcpSocket::kClosed)
      Connect();
    thread_->PostDelayed(RTC_FROM_HERE, kReconnectCheckMs, this, kReconnectMessage);
  } else if (msg->message_id == kKeepAliveMessage) {
    if (!socket_ || socket_->state() == rtc::AsyncTcpSocket::kClosed)
      return;
    if (socket_->Send(BuildProxyKeepAlive())) {
      thread_->PostDelayed(RTC_FROM_HERE, kKeepAliveMs, this, kKeepAliveMessage);
    } else {
      LOG_MAIN << "Proxy::Sending msg failed(" << 82 << ")";
      CloseSocket();
    }
  }
}

void ProxyConnectionClient::OnRead(std::string_view bytes) {
  received_.append(bytes);
  while (!received_.empty()) {
    ProxyScan scan = ScanProxyPacket(received_);
    if (scan.result == ProxyScanResult::kIncomplete)
      return;
    if (scan.result == ProxyScanResult::kBadSize) {
      LOG_MAIN << "Proxy wrong packet size";
      CloseSocket();
      return;
    }
    received_.erase(0, scan.length);
    switch (scan.type) {
      case 1:
        proxy_text_ = scan.text.substr(0, kMaxProxyText);
        break;
      case 3:
        main_wnd_->OnGameStartResult("GameStartResult", scan.text);
        break;
      case 2:
      case 4:
        break;
      default:
        LOG_MAIN << "Proxy unknown command";
        CloseSocket();
        return;
    }
    if (!socket_ || socket_->state() != rtc::AsyncTcpSocket::kConnected)
      return;
  }
}

void ProxyConnectionClient::OnClose(int error) {
  if (error != rtc::kWsaConnRefused) {
    LOG_MAIN << "Proxy socket closed";
    proxy_text_.clear();
  }
  CloseSocket();
}

void ProxyConnectionClient::NotifyEvent(EventMessageType type,
                                        const std::string& key,
                                        const std::string& value) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  LOG_MAIN << "ProxyConnectionClient::NotifyEvent msgType:" << EventMessageTypeToString(type)
           << ", key:" << key << ", value:" << value;
  std::optional<std::string> packet = BuildProxyEvent(++sequence_, type, key, value);
  if (!packet || !socket_ || !socket_->Send(*packet)) {
    LOG_MAIN << "Proxy::Sending msg failed(" << 170 << ")";
    CloseSocket();
  }
}

}  // namespace vesk
