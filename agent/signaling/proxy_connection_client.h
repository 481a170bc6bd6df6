#pragma once

// The agent's link to the local proxy at 127.0.0.1:`proxy_port`: a hello on
// every connection, a keep-alive every 3 s, events on the controller's
// request, and the proxy's texts (the last type-1 text is kept; a type-3
// text is a game start's result for the controller). A check every second
// reconnects whenever the link is closed. Only a proxy run by this user is
// talked to. UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/main_wnd/imw_for_peer_conn_cli.h"
#include "agent/main_wnd/imw_for_proxy_conn_cli.h"
#include "rtc/base/async_socket.h"
#include "rtc/base/message_handler.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread.h"

namespace vesk {

class ProxyConnectionClient : public rtc::MessageHandler {
 public:
  static constexpr int kReconnectCheckMs = 1000;
  static constexpr int kKeepAliveMs = 3000;

  // Registers itself with `main_wnd`, starts the reconnect check and the
  // first connect. `port` 0 takes the setting `proxy_port`.
  explicit ProxyConnectionClient(IMWforProxyConnCli* main_wnd, int port = 0);
  ~ProxyConnectionClient() override;
  ProxyConnectionClient(const ProxyConnectionClient&) = delete;
  ProxyConnectionClient& operator=(const ProxyConnectionClient&) = delete;

  void Connect();
  void NotifyEvent(EventMessageType type, const std::string& key, const std::string& value);
  void OnMessage(rtc::Message* msg) override;

  const std::string& proxy_text() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return proxy_text_;
  }
  bool connected() const {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    return socket_ && socket_->state() == rtc::AsyncTcpSocket::kConnected;
  }
  // Who may be the proxy: by default only a loopback peer of this user.
  void set_peer_check(std::function<bool(int fd)> check) {
    RTC_DCHECK_RUN_ON(&sequence_checker_);
    peer_check_ = std::move(check);
  }

 private:
  enum : uint32_t { kReconnectMessage = 0, kKeepAliveMessage = 1 };

  void OnConnect();
  void OnRead(std::string_view bytes);
  void OnClose(int error);
  void CloseSocket();

  rtc::SequenceChecker sequence_checker_;
  IMWforProxyConnCli* const main_wnd_;
  rtc::Thread* const thread_;
  const int port_;
  std::unique_ptr<rtc::AsyncTcpSocket> socket_;
  uint32_t sequence_ = 0;
  std::string received_;
  std::string proxy_text_;
  std::function<bool(int fd)> peer_check_;
  bool refused_peer_logged_ = false;
};

}  // namespace vesk
