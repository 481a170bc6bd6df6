// Interoperation with a real browser: our offer, media and data channels
// against headless Chromium on the viewer test page, all on loopback.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>

#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "rtc/pc/peer_connection_interface.h"
#include "testing/viewer/chromium_runner.h"
#include "testing/viewer/signaling_relay.h"

namespace rtc {
namespace {

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  return Json::writeString(b, v);
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  Json::parseFromStream(b, in, &v, &errors);
  return v;
}

class Agent : public PeerConnectionObserver,
              public CreateSessionDescriptionObserver,
              public SetSessionDescriptionObserver,
              public DataChannelObserver,
              public RTCStatsCollectorCallback {
 public:
  explicit Agent(vesk::viewer::SignalingRelay* relay) : relay_(relay) {}
  void OnDataChannel(std::shared_ptr<DataChannel> channel) override {
    viewer_channel = channel;
    channel->RegisterObserver(this);
  }
  void OnIceCandidate(const IceCandidate* c) override {
    Json::Value v;
    std::string line;
    c->ToString(&line);
    v["candidate"] = line;
    v["id"] = c->sdp_mid();
    v["label"] = c->sdp_mline_index();
    relay_->SendToPage(Write(v));
  }
  void OnConnectionChange(PeerConnectionState s) override { state = s; }
  void OnSuccess(std::unique_ptr<SessionDescription> desc) override { offer = std::move(desc); }
  void OnFailure(RTCError error) override { failures.push_back(error.message()); }
  void OnSuccess() override { ++applied; }
  void OnStateChange() override {}
  void OnMessage(const DataBuffer& b) override { messages.push_back(b.data); }
  void OnStatsDelivered(const std::shared_ptr<const RTCStatsReport>& r) override { report = r; }

  vesk::viewer::SignalingRelay* relay_;
  std::unique_ptr<SessionDescription> offer;
  std::vector<std::string> failures;
  int applied = 0;
  PeerConnectionState state = PeerConnectionState::kNew;
  std::shared_ptr<DataChannel> viewer_channel;
  std::vector<std::string> messages;
  std::shared_ptr<const RTCStatsReport> report;
};

TEST(ChromiumViewerTest, BrowserReceivesOfferMediaAndDataChannels) {
  if (vesk::viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  const char* source = std::getenv("VESK_SOURCE_DIR");
  ASSERT_TRUE(source);
  Thread::WrapCurrent();
  vesk::viewer::SignalingRelay relay(std::string(source) + "/testing/viewer/page");
  ASSERT_GT(relay.Start(), 0);

  PeerConnectionFactory::Options options;
  options.local_addresses = {"127.0.0.1"};
  auto factory = PeerConnectionFactory::Create(nullptr, nullptr, CreateBuiltinVideoEncoderFactory(),
                                               CreateBuiltinVideoDecoderFactory(), options);
  ASSERT_TRUE(factory) << PeerConnectionFactory::LastError();
  Agent agent(&relay);
  auto pc = factory->CreatePeerConnection(RTCConfiguration(), &agent);
  ASSERT_TRUE(pc);
  auto audio = factory->CreateAudioSource({});
  auto video = std::make_shared<VideoTrackSource>();
  ASSERT_TRUE(pc->AddTrack(factory->CreateAudioTrack("audio_label", audio), {"stream_id"}).ok());
  ASSERT_TRUE(pc->AddTrack(factory->CreateVideoTrack("video_label", video), {"stream_id"}).ok());
  auto caps = factory->GetRtpSenderCapabilities(MediaType::MEDIA_TYPE_VIDEO);
  std::stable_partition(caps.codecs.begin(), caps.codecs.end(),
                        [](const RtpCodecCapability& c) { return c.name == "H264"; });
  for (auto& t : pc->GetTransceivers())
    if (t->media_type() == MediaType::MEDIA_TYPE_VIDEO) {
      ASSERT_TRUE(t->SetCodecPreferences(caps.codecs).ok());
    }
  auto own = pc->CreateDataChannel("data_label", nullptr);
  ASSERT_TRUE(own);

  vesk::viewer::ChromiumRunner chromium;
  ASSERT_TRUE(chromium.Start(relay.PageUrl("index.html")));
  test::SyntheticMedia media(video, audio, 640, 360);

  pc->CreateOffer(&agent);
  ASSERT_TRUE(test::PumpUntil([&] { return agent.offer != nullptr; }));
  Json::Value offer;
  offer["type"] = "offer";
  offer["sdp"] = agent.offer->sdp();
  pc->SetLocalDescription(&agent, std::move(agent.offer));
  relay.SendToPage(Write(offer));

  // Signaling from the page, until the browser decodes our video.
  auto pump = [&] {
    std::string text;
    while (relay.WaitFromPage(&text, 0)) {
      if (std::getenv("VESK_TRACE_SIGNALING"))
        fprintf(stderr, "page> %s\n", text.c_str());
      Json::Value msg = Parse(text);
      if (msg.get("type", "").asString() == "answer") {
        SdpParseError error;
        auto desc = CreateSessionDescription(SdpType::kAnswer, msg["sdp"].asString(), &error);
        ASSERT_TRUE(desc) << error.description;
        pc->SetRemoteDescription(&agent, std::move(desc));
      } else if (msg.isMember("candidate")) {
        SdpParseError error;
        auto c = CreateIceCandidate(msg["id"].asString(), msg["label"].asInt(),
                                    msg["candidate"].asString(), &error);
        ASSERT_TRUE(c) << msg["candidate"].asString() << ": " << error.description;
        pc->AddIceCandidate(c.get());
      }
    }
  };
  Json::Value report;
  auto browser_done = [&] {
    pump();
    report = Parse(relay.LatestReport());
    return report["framesDecoded"].asInt() >= 20 && report["videoWidth"].asInt() == 640 &&
           report["audioBytes"].asInt() > 0 && report["ownChannelOpen"].asBool() &&
           report["channels"].size() == 1;
  };
  ASSERT_TRUE(test::PumpUntil(browser_done)) << relay.LatestReport();
  EXPECT_TRUE(agent.failures.empty()) << agent.failures[0];
  EXPECT_EQ(agent.state, PeerConnectionState::kConnected);
  EXPECT_EQ(report["videoHeight"].asInt(), 360);
  EXPECT_EQ(report["videoCodec"].asString(), "video/H264");
  EXPECT_EQ(report["channels"][0].asString(), "data_label");
  EXPECT_EQ(report["errors"].size(), 0u) << relay.LatestReport();

  // The page's own channel reached us, with its greeting; our reply reaches the page.
  ASSERT_TRUE(test::PumpUntil([&] { return !agent.messages.empty(); }));
  EXPECT_EQ(agent.viewer_channel->label(), "viewer");
  EXPECT_EQ(agent.messages[0], "hello from page");
  EXPECT_TRUE(agent.viewer_channel->Send(DataBuffer("from agent")));
  EXPECT_TRUE(own->Send(DataBuffer("on data_label")));
  ASSERT_TRUE(test::PumpUntil([&] {
    report = Parse(relay.LatestReport());
    return report["messages"].size() >= 2;
  })) << relay.LatestReport();

  // The browser's receiver reports give a round trip for our video.
  bool have_rtt = test::PumpUntil([&] {
    agent.report.reset();
    pc->GetStats(&agent);
    if (!test::PumpUntil([&] { return agent.report != nullptr; }))
      return false;
    for (const auto& [id, s] : *agent.report)
      if (s.type() == "remote-inbound-rtp" && s.Get("kind")->asString() == "video" &&
          s.Get("roundTripTime"))
        return true;
    return false;
  });
  EXPECT_TRUE(have_rtt);

  auto start = std::chrono::steady_clock::now();
  pc->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  media.Stop();
  chromium.Stop();
  relay.Stop();
}

}  // namespace
}  // namespace rtc
