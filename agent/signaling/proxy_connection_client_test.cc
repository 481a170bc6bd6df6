// The local-proxy link against the proxy stand-in.

#include "agent/signaling/proxy_connection_client.h"

#include <gtest/gtest.h>

#include "agent/media/main_log_capture.h"
#include "agent/signaling/proxy_packet.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/proxy/fake_proxy.h"

namespace vesk {
namespace {

using proxy::AgentPacket;
using proxy::FakeProxy;

class RecordingWindow : public IMWforProxyConnCli {
 public:
  void RegisterClient(ProxyConnectionClient* c) override { client = c; }
  void OnGameStartResult(const std::string& command, std::string result) override {
    results.push_back(command + ":" + result);
  }
  ProxyConnectionClient* client = nullptr;
  std::vector<std::string> results;
};

class ProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::Thread::WrapCurrent();
    ASSERT_GT(proxy.Start(), 0);
    client = std::make_unique<ProxyConnectionClient>(&window, proxy.port());
    ASSERT_TRUE(Pump([&] { return proxy.Count(AgentPacket::kHello) == 1; })) << log.Text();
  }
  bool Pump(const std::function<bool()>& done) { return rtc::test::PumpUntil(done); }
  test::MainLogCapture log;
  FakeProxy proxy;
  RecordingWindow window;
  std::unique_ptr<ProxyConnectionClient> client;
};

TEST_F(ProxyClientTest, HelloEventsKeepAliveAndSequence) {
  EXPECT_EQ(window.client, client.get());
  AgentPacket hello = proxy.Packets()[0];
  EXPECT_EQ(hello.sequence, 1u);
  EXPECT_EQ(hello.tag, "VESK_AGENT_TO_PROXY");
  client->NotifyEvent(kNotifyStartGameRequest, "appId", "app-7");
  ASSERT_TRUE(Pump([&] { return proxy.Count(AgentPacket::kEvent) == 1; }));
  AgentPacket event = proxy.Packets().back();
  EXPECT_EQ(event.sequence, 2u);
  EXPECT_EQ(event.event, 501u);
  EXPECT_EQ(event.key, "appId");
  EXPECT_EQ(event.value, "app-7");
  EXPECT_EQ(log.Count("ProxyConnectionClient::NotifyEvent msgType:EventMessageType::"
                      "kNotifyStartGameRequest (501), key:appId, value:app-7"),
            1);
  ASSERT_TRUE(Pump([&] { return proxy.Count(AgentPacket::kKeepAlive) >= 1; }));
  // A closed link is opened again within the reconnect check; the counter
  // goes on.
  proxy.CloseConnection();
  ASSERT_TRUE(Pump([&] { return proxy.Count(AgentPacket::kHello) == 2; })) << log.Text();
  EXPECT_EQ(proxy.Packets().back().sequence, 3u);
  EXPECT_TRUE(proxy.error().empty()) << proxy.error();
  // The exact bytes of a hello.
  const std::string bytes = BuildProxyHello(1);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 12), std::string("\x20\0\x01\0\x01\0\0\0\x14\0\0\0", 12));
}

TEST_F(ProxyClientTest, PacketsFromTheProxy) {
  // Two packets in one write, then one split in two.
  proxy.Send(FakeProxy::Packet(1, std::string("launcher-key\0tail", 17)) +
             FakeProxy::Packet(3, "<Code>0</Code>"));
  const std::string split = FakeProxy::Packet(3, "second");
  proxy.Send(split.substr(0, 7));
  ASSERT_TRUE(Pump([&] { return window.results.size() == 1; }));
  EXPECT_EQ(client->proxy_text(), "launcher-key");
  proxy.Send(split.substr(7));
  proxy.Send(FakeProxy::Packet(2, "ignored") + FakeProxy::Packet(4, "ignored"));
  ASSERT_TRUE(Pump([&] { return window.results.size() == 2; }));
  EXPECT_EQ(window.results[0], "GameStartResult:<Code>0</Code>");
  EXPECT_EQ(window.results[1], "GameStartResult:second");
  EXPECT_TRUE(client->connected());
}

TEST_F(ProxyClientTest, BadPacketsCloseAndTheLinkComesBack) {
  struct Bad {
    const char* name;
    std::string bytes;
    const char* line;
  };
  std::string short_text = FakeProxy::Packet(3, "");
  short_text[0] = 8;  // size 8: shorter than the text header
  std::string negative = FakeProxy::Packet(1, "x");
  negative[1] = '\x80';
  const Bad bad[] = {
      {"size 0", std::string(4, '\0'), "Proxy wrong packet size"},
      {"negative size", negative, "Proxy wrong packet size"},
      {"text packet shorter than its header", short_text, "Proxy wrong packet size"},
      {"unknown type", FakeProxy::Packet(5, "x"), "Proxy unknown command"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const int hellos = proxy.Count(AgentPacket::kHello);
    const int before = log.Count(b.line);
    proxy.Send(b.bytes);
    ASSERT_TRUE(Pump([&] { return log.Count(b.line) == before + 1; })) << log.Text();
    // Connected again by the reconnect check: the proxy keeps its side open
    // and takes the keep-alives, so only a client that closed on the bad
    // packet says hello again.
    ASSERT_TRUE(Pump([&] { return proxy.Count(AgentPacket::kHello) == hellos + 1; }));
  }
  EXPECT_TRUE(window.results.empty());
}

TEST_F(ProxyClientTest, OnlyThisUsersProxyAndNoSendWithoutLink) {
  client.reset();
  proxy.Stop();
  // Nobody listening: the event is lost with its log line; refused connects are silent.
  ProxyConnectionClient lonely(&window, proxy.port());
  lonely.NotifyEvent(kNotifyStartGameRequest, "appId", "x");
  EXPECT_EQ(log.Count("Proxy::Sending msg failed(170)"), 1);
  rtc::test::PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(log.Count("Proxy socket closed"), 0);
  // A listener that is not this user's gets nothing.
  FakeProxy other;
  ASSERT_GT(other.Start(), 0);
  ProxyConnectionClient checked(&window, other.port());
  checked.set_peer_check([](int) { return false; });
  rtc::test::PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(other.Count(AgentPacket::kHello), 0);
  EXPECT_EQ(log.Count("is not this user's"), 1);
}

}  // namespace
}  // namespace vesk
