#include "rtc/base/mutex.h"
#include "rtc/pc/peer_connection_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/viewer/webrtcbin_viewer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

class RecordingObserver : public PeerConnectionObserver,
                          public CreateSessionDescriptionObserver,
                          public SetSessionDescriptionObserver,
                          public DataChannelObserver,
                          public RTCStatsCollectorCallback {
 public:
  // PeerConnectionObserver
  void OnDataChannel(std::shared_ptr<DataChannel> channel) override {
    EXPECT_TRUE(Thread::Current()->IsCurrent());
    remote_channel = channel;
    channel->RegisterObserver(this);
    ++calls;
  }
  void OnIceCandidate(const IceCandidate* candidate) override {
    std::string line;
    candidate->ToString(&line);
    candidates.push_back({candidate->sdp_mline_index(), line});
    mids.push_back(candidate->sdp_mid());
    ++calls;
  }
  void OnConnectionChange(PeerConnectionState state) override {
    states.push_back(state);
    ++calls;
  }
  // CreateSessionDescriptionObserver
  void OnSuccess(std::unique_ptr<SessionDescription> desc) override {
    desc->ToString(&offer);
    created = std::move(desc);
    ++calls;
  }
  void OnFailure(RTCError error) override {
    failures.push_back(error.message());
    ++calls;
  }
  // SetSessionDescriptionObserver
  void OnSuccess() override {
    ++set_ok;
    ++calls;
  }
  // DataChannelObserver
  void OnStateChange() override { ++channel_state_changes; }
  void OnMessage(const DataBuffer& buffer) override {
    messages.push_back(buffer.data);
    binary.push_back(buffer.binary);
    ++calls;
  }
  // RTCStatsCollectorCallback
  void OnStatsDelivered(const std::shared_ptr<const RTCStatsReport>& r) override {
    report = r;
    ++calls;
  }

  bool connected() const {
    return std::find(states.begin(), states.end(), PeerConnectionState::kConnected) != states.end();
  }

  int calls = 0;
  std::string offer;
  std::unique_ptr<SessionDescription> created;
  std::vector<std::string> failures;
  int set_ok = 0;
  std::vector<std::pair<int, std::string>> candidates;
  std::vector<std::string> mids;
  std::vector<PeerConnectionState> states;
  std::shared_ptr<DataChannel> remote_channel;
  int channel_state_changes = 0;
  std::vector<std::string> messages;
  std::vector<bool> binary;
  std::shared_ptr<const RTCStatsReport> report;
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Thread::WrapCurrent();
    factory_ =
        LoopbackFactory(CreateBuiltinVideoEncoderFactory(), CreateBuiltinVideoDecoderFactory());
    ASSERT_TRUE(factory_) << PeerConnectionFactory::LastError();
  }

  static std::shared_ptr<PeerConnectionFactory> LoopbackFactory(
      std::shared_ptr<VideoEncoderFactory> encoders,
      std::shared_ptr<VideoDecoderFactory> decoders) {
    PeerConnectionFactory::Options options;
    options.local_addresses = {"127.0.0.1"};
    return PeerConnectionFactory::Create(nullptr, nullptr, std::move(encoders), std::move(decoders),
                                         options);
  }

  // CPU adaptation follows how busy the machine is; the tests that count sizes
  // and their changes keep it off, so a loaded machine cannot change them.
  static RTCConfiguration Config(bool cpu_adaptation = false) {
    RTCConfiguration config;
    config.set_cpu_adaptation(cpu_adaptation);
    return config;
  }

  // A peer connection with one video track; its source in `*source`.
  static std::shared_ptr<PeerConnection> MakeVideoPc(PeerConnectionFactory* factory,
                                                     RecordingObserver* observer,
                                                     std::shared_ptr<VideoTrackSource>* source,
                                                     bool cpu_adaptation = false) {
    auto pc = factory->CreatePeerConnection(Config(cpu_adaptation), observer);
    *source = std::make_shared<VideoTrackSource>();
    if (pc && !pc->AddTrack(factory->CreateVideoTrack("video_label", *source), {"stream_id"}).ok())
      return nullptr;
    return pc;
  }

  std::shared_ptr<PeerConnection> MakePc(RecordingObserver* observer) {
    return factory_->CreatePeerConnection(Config(), observer);
  }

  // Offer, answer by the viewer, candidates both ways.
  void Negotiate(PeerConnection* pc,
                 RecordingObserver* observer,
                 vesk::viewer::WebrtcbinViewer* v,
                 const std::function<std::string(std::string)>& munge_answer = {}) {
    v->SetCandidateCallback([this](int mline, const std::string& line) {
      MutexLock lock(&mutex_);
      viewer_candidates_.push_back({mline, line});
    });
    pc->CreateOffer(observer);
    ASSERT_TRUE(PumpUntil([&] { return observer->created != nullptr; }));
    std::string offer = observer->offer;
    pc->SetLocalDescription(observer, std::move(observer->created));
    ASSERT_TRUE(PumpUntil([&] { return observer->set_ok == 1; }));
    std::string answer = v->AcceptOffer(offer);
    ASSERT_FALSE(answer.empty());
    if (munge_answer)
      answer = munge_answer(answer);
    SdpParseError error;
    auto desc = CreateSessionDescription(SdpType::kAnswer, answer, &error);
    ASSERT_TRUE(desc) << error.description;
    pc->SetRemoteDescription(observer, std::move(desc));
    size_t sent = 0;
    ASSERT_TRUE(PumpUntil([&] {
      for (; sent < observer->candidates.size(); ++sent)
        v->AddCandidate(observer->candidates[sent].first, observer->candidates[sent].second);
      std::vector<std::pair<int, std::string>> pending;
      {
        MutexLock lock(&mutex_);
        pending.swap(viewer_candidates_);
      }
      for (auto& [mline, line] : pending) {
        SdpParseError e;
        auto c = CreateIceCandidate("", mline, line, &e);
        EXPECT_TRUE(c) << line << ": " << e.description;
        if (c) {
          EXPECT_TRUE(pc->AddIceCandidate(c.get()));
        }
      }
      return observer->connected() && observer->set_ok == 2;
    }));
  }

  // One video track streaming 320 × 240 to an in-process viewer.
  struct VideoSession {
    RecordingObserver observer;
    std::shared_ptr<VideoTrackSource> source;
    std::shared_ptr<PeerConnection> pc;
    vesk::viewer::WebrtcbinViewer viewer;
    std::unique_ptr<test::SyntheticMedia> media;  // stops first
    bool cpu_adaptation = false;
  };
  void StartVideoSession(PeerConnectionFactory* factory,
                         VideoSession* session,
                         const std::function<std::string(std::string)>& munge_answer = {}) {
    ASSERT_TRUE(factory);
    session->pc =
        MakeVideoPc(factory, &session->observer, &session->source, session->cpu_adaptation);
    ASSERT_TRUE(session->pc);
    ASSERT_TRUE(session->viewer.Start());
    session->media = std::make_unique<test::SyntheticMedia>(session->source, nullptr, 320, 240);
    Negotiate(session->pc.get(), &session->observer, &session->viewer, munge_answer);
  }

  std::shared_ptr<PeerConnectionFactory> factory_;
  Mutex mutex_;
  std::vector<std::pair<int, std::string>> viewer_candidates_ RTC_GUARDED_BY(mutex_);
};

struct CodecCase {
  bool prefer_h264;
  const char* expected_codec;
  int audio_rate;  // the game's audio comes at 44.1 kHz as often as at 48 kHz
};

class PeerConnectionStreamTest : public PeerConnectionTest,
                                 public ::testing::WithParamInterface<CodecCase> {};

TEST_P(PeerConnectionStreamTest, StreamsMediaAndDataToViewerAndClosesWhileFlowing) {
  RecordingObserver observer;
  auto pc = MakePc(&observer);
  ASSERT_TRUE(pc);
  auto audio_source = factory_->CreateAudioSource({});
  auto video_source = std::make_shared<VideoTrackSource>();
  ASSERT_TRUE(
      pc->AddTrack(factory_->CreateAudioTrack("audio_label", audio_source), {"stream_id"}).ok());
  ASSERT_TRUE(
      pc->AddTrack(factory_->CreateVideoTrack("video_label", video_source), {"stream_id"}).ok());
  if (GetParam().prefer_h264) {
    auto caps = factory_->GetRtpSenderCapabilities(MediaType::MEDIA_TYPE_VIDEO);
    std::stable_partition(caps.codecs.begin(), caps.codecs.end(),
                          [](const RtpCodecCapability& c) { return c.name == "H264"; });
    for (auto& t : pc->GetTransceivers())
      if (t->media_type() == MediaType::MEDIA_TYPE_VIDEO) {
        ASSERT_TRUE(t->SetCodecPreferences(caps.codecs).ok());
      }
  }
  // Our channel: observed, and the reference dropped; the connection keeps it.
  auto own_channel = pc->CreateDataChannel("data_label", nullptr);
  ASSERT_TRUE(own_channel);
  own_channel->RegisterObserver(&observer);
  std::weak_ptr<DataChannel> own_weak = own_channel;
  own_channel.reset();

  vesk::viewer::WebrtcbinViewer v;
  ASSERT_TRUE(v.Start());
  test::SyntheticMedia media(video_source, audio_source, 640, 360, GetParam().audio_rate);
  Negotiate(pc.get(), &observer, &v);
  EXPECT_EQ(observer.mids.empty() ? "" : observer.mids[0], "audio0");

  // Video decoded at the sent size, audio arriving.
  ASSERT_TRUE(v.WaitForVideoFrames(15)) << v.video_frames();
  EXPECT_EQ(v.video_codec(), GetParam().expected_codec);
  EXPECT_EQ(v.video_width(), 640);
  EXPECT_EQ(v.video_height(), 360);
  EXPECT_TRUE(v.WaitForAudioBuffers(10)) << v.audio_buffers();
  EXPECT_GE(pc->GetVideoSenderCounters().key_frames_encoded, 1u);

  // Data channels both ways: ours reaches the viewer; the viewer's reaches us.
  ASSERT_TRUE(v.WaitForRemoteChannel());
  EXPECT_EQ(v.remote_channel_labels()[0], "data_label");
  ASSERT_TRUE(v.OpenDataChannel("viewer"));
  ASSERT_TRUE(PumpUntil([&] { return observer.remote_channel != nullptr; }));
  EXPECT_EQ(observer.remote_channel->label(), "viewer");
  ASSERT_TRUE(PumpUntil([&] { return observer.remote_channel->state() == DataChannel::kOpen; }));
  ASSERT_TRUE(v.SendText("{\"command\":\"keyInput\"}"));
  ASSERT_TRUE(PumpUntil([&] { return !observer.messages.empty(); }));
  EXPECT_EQ(observer.messages[0], "{\"command\":\"keyInput\"}");
  EXPECT_TRUE(observer.remote_channel->Send(DataBuffer("from agent")));
  ASSERT_TRUE(own_weak.lock());
  EXPECT_TRUE(own_weak.lock()->Send(DataBuffer("on data_label")));
  ASSERT_TRUE(v.SendTextOnRemote("to data_label"));
  ASSERT_TRUE(PumpUntil([&] { return observer.messages.size() >= 2; }));
  EXPECT_EQ(observer.messages[1], "to data_label");
  // Binary both ways, NUL bytes included.
  ASSERT_TRUE(v.SendBinaryOnRemote(std::string("\x01\x00\xff", 3)));
  ASSERT_TRUE(PumpUntil([&] { return observer.messages.size() >= 3; }));
  EXPECT_EQ(observer.messages[2], std::string("\x01\x00\xff", 3));
  EXPECT_TRUE(observer.binary.back());
  EXPECT_TRUE(own_weak.lock()->Send(DataBuffer(std::string("\x00\x7f", 2), true)));
  EXPECT_FALSE(own_weak.lock()->Send(DataBuffer(std::string("a\0b", 3))));  // text with NUL
  ASSERT_TRUE(v.WaitForMessages(3));
  auto got = v.messages();
  EXPECT_NE(std::find(got.begin(), got.end(), "from agent"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "on data_label"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "[binary 007f]"), got.end());

  // A picture-loss request from the viewer gives a new key frame.
  const uint64_t keys = pc->GetVideoSenderCounters().key_frames_encoded;
  v.RequestKeyFrame();
  EXPECT_TRUE(PumpUntil([&] { return pc->GetVideoSenderCounters().key_frames_encoded > keys; }));

  // A new input size re-initialises the encoder; the viewer sees the new size.
  media.set_size(320, 180);
  EXPECT_TRUE(PumpUntil([&] { return v.video_width() == 320 && v.video_height() == 180; }));
  // A new input size is no quality limitation.
  EXPECT_EQ(pc->GetVideoSenderCounters().resolution_changes, 0);
  EXPECT_EQ(pc->GetVideoSenderCounters().quality_limitation_reason, "none");

  // Statistics under the reporters' names, once the viewer's receiver report is in.
  const RTCStats* remote_inbound = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    if (observer.report) {
      for (const auto& [id, s] : *observer.report)
        if (s.type() == "remote-inbound-rtp" && s.Get("kind") &&
            s.Get("kind")->asString() == "video" && s.Get("roundTripTime"))
          remote_inbound = &s;
      if (remote_inbound)
        return true;
    }
    observer.report.reset();
    pc->GetStats(&observer);
    PumpUntil([&] { return observer.report != nullptr; });
    return false;
  }));
  // Loopback: a round trip well under a second (our clock and the engine's agree).
  EXPECT_GE(remote_inbound->Get("roundTripTime")->asDouble(), 0.0);
  EXPECT_LT(remote_inbound->Get("roundTripTime")->asDouble(), 0.5);
  EXPECT_TRUE(remote_inbound->Get("fractionLost"));
  auto report = observer.report;
  std::map<std::string, const RTCStats*> by_type;
  std::string selected_remote;
  for (const auto& [id, s] : *report) {
    if (s.type() == "candidate-pair" && s.Get("state")->asString() == "succeeded")
      selected_remote = s.Get("remoteCandidateId")->asString();
    if ((s.type() == "outbound-rtp" || s.type() == "media-source" || s.type() == "track") &&
        s.Get("kind") && s.Get("kind")->asString() == "video")
      by_type[s.type()] = &s;
  }
  ASSERT_TRUE(by_type.count("outbound-rtp"));
  const RTCStats& out = *by_type["outbound-rtp"];
  for (const char* name :
       {"framesEncoded", "totalEncodeTime", "totalPacketSendDelay", "packetsSent",
        "qualityLimitationReason", "qualityLimitationResolutionChanges", "encoderImplementation"})
    EXPECT_TRUE(out.Get(name)) << name;
  EXPECT_GT(out.Get("framesEncoded")->asUInt64(), 0u);
  EXPECT_GT(out.Get("packetsSent")->asUInt64(), 0u);
  ASSERT_TRUE(by_type.count("media-source"));
  EXPECT_TRUE(by_type["media-source"]->Get("framesPerSecond"));
  ASSERT_TRUE(by_type.count("track"));
  EXPECT_EQ(by_type["track"]->Get("frameWidth")->asInt(), 320);
  ASSERT_FALSE(selected_remote.empty());
  const RTCStats* remote = report->Get(selected_remote);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->type(), "remote-candidate");
  EXPECT_EQ(remote->Get("candidateType")->asString(), "host");
  EXPECT_NE(report->ToJson().find("\"type\":\"outbound-rtp\""), std::string::npos);

  // Close while frames flow: bounded, kClosed delivered inside, nothing after.
  auto start = std::chrono::steady_clock::now();
  pc->Close();
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(spent, std::chrono::seconds(10));
  EXPECT_EQ(observer.states.back(), PeerConnectionState::kClosed);
  EXPECT_EQ(pc->signaling_state(), SignalingState::kClosed);
  EXPECT_FALSE(observer.remote_channel->Send(DataBuffer("late")));
  const int calls = observer.calls;
  pc->GetStats(&observer);
  v.SendTextOnRemote("after close");
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(observer.calls, calls);
  media.Stop();
  v.Stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs,
                         PeerConnectionStreamTest,
                         ::testing::Values(CodecCase{true, "H264", 48000},
                                           CodecCase{false, "VP8", 44100}),
                         [](const auto& info) { return std::string(info.param.expected_codec); });

// An encoder that never succeeds: the sender re-initialises it twice, then
// gives video up instead of failing on every frame.
class FailingEncoderFactory : public VideoEncoderFactory {
 public:
  struct Calls {
    std::atomic<int> created{0}, inits{0}, encodes{0};
    std::atomic<bool> on_main_thread{false};
  };
  explicit FailingEncoderFactory(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  std::vector<SdpVideoFormat> GetSupportedFormats() const override {
    return {SdpVideoFormat("VP8")};
  }
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat&) override {
    ++calls_->created;
    if (Thread::Current() && Thread::Current()->IsWrapped())
      calls_->on_main_thread = true;
    class Failing : public VideoEncoder {
     public:
      explicit Failing(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
      int32_t InitEncode(const VideoCodec*, const Settings&) override {
        ++c_->inits;
        return WEBRTC_VIDEO_CODEC_OK;
      }
      int32_t RegisterEncodeCompleteCallback(EncodedImageCallback*) override { return 0; }
      int32_t Release() override { return 0; }
      int32_t Encode(const VideoFrame&, const std::vector<VideoFrameType>*) override {
        ++c_->encodes;
        return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
      }
      void SetRates(const RateControlParameters&) override {}
      std::shared_ptr<Calls> c_;
    };
    return std::make_unique<Failing>(calls_);
  }
  std::shared_ptr<Calls> calls_;
};

TEST_F(PeerConnectionTest, FailingEncoderIsRetriedThenGivenUp) {
  auto calls = std::make_shared<FailingEncoderFactory::Calls>();
  auto factory = LoopbackFactory(std::make_shared<FailingEncoderFactory>(calls), nullptr);
  VideoSession session;
  ASSERT_NO_FATAL_FAILURE(StartVideoSession(factory.get(), &session));
  auto& pc = session.pc;
  ASSERT_TRUE(PumpUntil([&] { return calls->encodes >= 3; }));
  PumpUntil([] { return false; }, 500ms);  // frames keep coming
  EXPECT_EQ(calls->encodes, 3);
  EXPECT_EQ(calls->inits, 3);
  EXPECT_EQ(calls->created, 1);
  EXPECT_FALSE(calls->on_main_thread);
  EXPECT_EQ(pc->GetVideoSenderCounters().frames_encoded, 0u);
  pc->Close();
}

// The test encoders below: libvpx's VP8, with what each of them changes.
class WrappedVp8Encoder : public VideoEncoder {
 public:
  int32_t InitEncode(const VideoCodec* codec, const Settings& settings) override {
    return inner_->InitEncode(codec, settings);
  }
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* cb) override {
    return inner_->RegisterEncodeCompleteCallback(cb);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const VideoFrame& f, const std::vector<VideoFrameType>* t) override {
    return inner_->Encode(f, t);
  }
  void SetRates(const RateControlParameters& p) override { inner_->SetRates(p); }

 protected:
  std::unique_ptr<VideoEncoder> inner_ = CreateVp8Encoder();
};

class Vp8EncoderFactory : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override {
    return {SdpVideoFormat("VP8")};
  }
};

// A VP8 encoder that, like a hardware encoder on its bitrate ladder, starts
// sending half the input size after 20 frames.
class LadderEncoderFactory : public Vp8EncoderFactory {
 public:
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat&) override {
    class Ladder : public WrappedVp8Encoder {
     public:
      int32_t InitEncode(const VideoCodec* codec, const Settings& settings) override {
        codec_ = *codec;
        settings_ = std::make_unique<Settings>(settings);
        return inner_->InitEncode(codec, settings);
      }
      int32_t Encode(const VideoFrame& f, const std::vector<VideoFrameType>* t) override {
        if (++frames_ == 20) {
          VideoCodec half = codec_;
          half.width /= 2;
          half.height /= 2;
          inner_->InitEncode(&half, *settings_);
        }
        return inner_->Encode(f, t);
      }
      VideoCodec codec_;
      std::unique_ptr<Settings> settings_;
      int frames_ = 0;
    };
    return std::make_unique<Ladder>();
  }
};

// A VP8 encoder on a machine that gives it too little time: each frame takes
// `*full_frame_us` for a 320 x 240 picture, in proportion to its pixels.
class ThrottledEncoderFactory : public Vp8EncoderFactory {
 public:
  explicit ThrottledEncoderFactory(std::shared_ptr<std::atomic<int64_t>> full_frame_us)
      : full_frame_us_(std::move(full_frame_us)) {}
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat&) override {
    class Throttled : public WrappedVp8Encoder {
     public:
      explicit Throttled(std::shared_ptr<std::atomic<int64_t>> cost) : cost_(std::move(cost)) {}
      int32_t Encode(const VideoFrame& f, const std::vector<VideoFrameType>* t) override {
        std::this_thread::sleep_for(
            std::chrono::microseconds(cost_->load() * f.width() * f.height() / (320 * 240)));
        return inner_->Encode(f, t);
      }
      std::shared_ptr<std::atomic<int64_t>> cost_;
    };
    return std::make_unique<Throttled>(full_frame_us_);
  }
  std::shared_ptr<std::atomic<int64_t>> full_frame_us_;
};

// "Frame rate first": an encoder that cannot keep up with the source gets a
// smaller picture, step by step, until it can; once it has time again the
// picture grows back to the source's size.
TEST_F(PeerConnectionTest, ThrottledEncoderGetsASmallerPictureThenTheWholeOneAgain) {
  // Three times the 33 ms a frame that 30 fps leave (and still too much on
  // a loaded machine whose source gives fewer frames).
  auto cost = std::make_shared<std::atomic<int64_t>>(100000);
  auto factory = LoopbackFactory(std::make_shared<ThrottledEncoderFactory>(cost), nullptr);
  VideoSession session;
  session.cpu_adaptation = true;
  ASSERT_NO_FATAL_FAILURE(StartVideoSession(factory.get(), &session));
  auto& pc = session.pc;
  for (auto& t : pc->GetTransceivers()) {
    RtpParameters parameters = t->sender()->GetParameters();
    parameters.degradation_preference = DegradationPreference::MAINTAIN_FRAMERATE;
    t->sender()->SetParameters(parameters);
  }
  ASSERT_TRUE(PumpUntil([&] {
    const VideoSenderCounters c = pc->GetVideoSenderCounters();
    return c.frame_width > 0 && c.frame_width < 320 && c.quality_limitation_reason == "cpu";
  })) << pc->GetVideoSenderCounters().frame_width;
  const VideoSenderCounters limited = pc->GetVideoSenderCounters();
  EXPECT_NEAR(static_cast<double>(limited.frame_width) / limited.frame_height, 320.0 / 240,
              0.05);  // the same shape

  *cost = 0;
  ASSERT_TRUE(PumpUntil([&] {
    const VideoSenderCounters c = pc->GetVideoSenderCounters();
    return c.frame_width == 320 && c.quality_limitation_reason == "none";
  })) << pc->GetVideoSenderCounters().frame_width;
  EXPECT_GE(pc->GetVideoSenderCounters().resolution_changes, 2);
  EXPECT_TRUE(PumpUntil([&] { return session.viewer.video_width() == 320; }));
  pc->Close();
}

// A VP8 encoder that records the frame rates it is told.
class RateRecordingEncoderFactory : public Vp8EncoderFactory {
 public:
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat&) override {
    class Recording : public WrappedVp8Encoder {
     public:
      explicit Recording(std::shared_ptr<std::vector<double>> rates) : rates_(std::move(rates)) {}
      void SetRates(const RateControlParameters& p) override {
        rates_->push_back(p.framerate_fps);
        inner_->SetRates(p);
      }
      std::shared_ptr<std::vector<double>> rates_;
    };
    return std::make_unique<Recording>(rates);
  }
  std::shared_ptr<std::vector<double>> rates = std::make_shared<std::vector<double>>();
};

// The source gives a frame every 30 ms. The encoder divides its bitrate
// among the frames it expects, so it must hear the rate from the first
// frames on, not the one frame counted in the first second; and each sent
// frame's timing is kept (captured, last packet out). The rate comes from
// the spacing of the frames in real time, which a busy machine stretches, so
// the rates told are printed, not held to a figure: a count says 1 fps at the
// first frame, the spacing of two frames at most a second apart says more.
TEST_F(PeerConnectionTest, EncoderIsToldTheFrameRateFromTheFirstFrames) {
  auto encoders = std::make_shared<RateRecordingEncoderFactory>();
  auto factory = LoopbackFactory(encoders, nullptr);
  VideoSession session;
  session.pc = MakeVideoPc(factory.get(), &session.observer, &session.source);
  ASSERT_TRUE(session.pc);
  ASSERT_TRUE(session.viewer.Start());
  Negotiate(session.pc.get(), &session.observer, &session.viewer, {});
  // The game starts presenting once the viewer is there.
  session.media = std::make_unique<test::SyntheticMedia>(session.source, nullptr, 320, 240);
  ASSERT_TRUE(session.viewer.WaitForVideoFrames(5));
  const VideoSenderCounters c = session.pc->GetVideoSenderCounters();
  session.pc->Close();  // joins the encoder thread
  ASSERT_FALSE(encoders->rates->empty());
  std::string told;
  for (double fps : *encoders->rates) {
    EXPECT_GT(fps, 1.0) << "frame rates told: " << encoders->rates->size();
    told += " " + std::to_string(std::lround(fps));
  }
  std::printf("frame rates told to the encoder:%s\n", told.c_str());
  ASSERT_FALSE(c.frame_timings_us.empty());
  for (const auto& [captured, sent] : c.frame_timings_us) {
    EXPECT_GE(sent, captured);
    EXPECT_LT(sent - captured, 5000000);
  }
}

TEST_F(PeerConnectionTest, SendingFewerPixelsIsReportedAsBandwidthLimitation) {
  auto factory = LoopbackFactory(std::make_shared<LadderEncoderFactory>(), nullptr);
  VideoSession session;
  // The answer caps the video at 200 kbit/s.
  ASSERT_NO_FATAL_FAILURE(StartVideoSession(factory.get(), &session, [](std::string answer) {
    size_t video = answer.find("m=video");
    size_t line = answer.find("\r\n", video);
    return answer.insert(line + 2, "b=AS:200\r\n");
  }));
  auto& pc = session.pc;
  auto& v = session.viewer;
  auto& observer = session.observer;
  ASSERT_TRUE(PumpUntil([&] { return v.video_width() == 160; })) << v.video_width();
  EXPECT_LE(pc->GetVideoSenderCounters().target_bitrate_bps, 200000);
  // Client limits below the cap take over.
  BitrateSettings limits;
  limits.min_bitrate_bps = 50000;
  limits.start_bitrate_bps = 80000;
  limits.max_bitrate_bps = 120000;
  ASSERT_TRUE(pc->SetBitrate(limits).ok());
  EXPECT_EQ(pc->GetVideoSenderCounters().target_bitrate_bps, 80000);
  const VideoSenderCounters c = pc->GetVideoSenderCounters();
  EXPECT_EQ(c.resolution_changes, 1);
  EXPECT_EQ(c.quality_limitation_reason, "bandwidth");
  EXPECT_EQ(c.frame_width, 160);
  pc->GetStats(&observer);
  ASSERT_TRUE(PumpUntil([&] { return observer.report != nullptr; }));
  bool found = false;
  for (const auto& [id, s] : *observer.report) {
    if (s.type() == "outbound-rtp" && s.Get("kind")->asString() == "video") {
      found = true;
      EXPECT_EQ(s.Get("qualityLimitationReason")->asString(), "bandwidth");
      EXPECT_EQ(s.Get("qualityLimitationResolutionChanges")->asInt(), 1);
    }
  }
  EXPECT_TRUE(found);
  pc->Close();
}

// The viewer's engine keeps RTCP's standard interval (5 s, randomised): such
// a viewer stays connected however long it watches; one that goes without a
// word is reported disconnected once its reports have stopped for three of
// the longest intervals, long before the ICE keepalives would tell.
TEST_F(PeerConnectionTest, ViewerOnTheStandardReportIntervalStaysOneThatVanishesIsDisconnected) {
  VideoSession session;
  ASSERT_NO_FATAL_FAILURE(StartVideoSession(factory_.get(), &session));
  auto& pc = session.pc;
  auto& v = session.viewer;
  auto& observer = session.observer;
  ASSERT_TRUE(v.WaitForVideoFrames(5));
  ASSERT_TRUE(
      PumpUntil([&] { return pc->peer_connection_state() == PeerConnectionState::kConnected; }));
  EXPECT_FALSE(PumpUntil(
      [&] { return pc->peer_connection_state() != PeerConnectionState::kConnected; }, 20s))
      << PeerConnectionStateName(pc->peer_connection_state());
  EXPECT_GT(pc->GetVideoSenderCounters().frames_encoded, 100u);

  v.Stop();
  ASSERT_TRUE(
      PumpUntil([&] { return observer.states.back() == PeerConnectionState::kDisconnected; }));
  EXPECT_EQ(pc->peer_connection_state(), PeerConnectionState::kDisconnected);
  pc->Close();
  EXPECT_EQ(observer.states.back(), PeerConnectionState::kClosed);
}

// The source's options act where the audio is encoded: gain control lifts a
// quiet game towards a level the viewer hears; without it the level stays.
TEST_F(PeerConnectionTest, AudioOptionsActBeforeTheAudioIsEncoded) {
  constexpr int kQuiet = 600;  // about -35 dBFS
  for (bool gain_control : {false, true}) {
    SCOPED_TRACE(gain_control ? "gain control" : "no processing");
    RecordingObserver observer;
    auto pc = MakePc(&observer);
    ASSERT_TRUE(pc);
    AudioOptions options;
    options.echo_cancellation = false;
    if (gain_control)
      options.auto_gain_control = true;
    auto audio = factory_->CreateAudioSource(options);
    ASSERT_TRUE(pc->AddTrack(factory_->CreateAudioTrack("audio_label", audio), {"stream_id"}).ok());
    vesk::viewer::WebrtcbinViewer v;
    ASSERT_TRUE(v.Start());
    test::SyntheticMedia media(nullptr, audio, 0, 0, 48000, kQuiet);
    Negotiate(pc.get(), &observer, &v);
    ASSERT_TRUE(v.WaitForAudioBuffers(200)) << v.audio_buffers();  // 4 s
    if (gain_control)
      EXPECT_GT(v.recent_audio_peak(), 2 * kQuiet);
    else
      EXPECT_LT(v.recent_audio_peak(), 1.3 * kQuiet);
    media.Stop();
    pc->Close();
  }
}

// An observer may let go of the peer connection inside a callback.
TEST_F(PeerConnectionTest, ObserverMayDropThePeerConnectionInACallback) {
  struct Dropping : RecordingObserver {
    void OnIceCandidate(const IceCandidate* c) override {
      RecordingObserver::OnIceCandidate(c);
      pc.reset();
    }
    std::shared_ptr<PeerConnection> pc;
  } observer;
  observer.pc = MakePc(&observer);
  ASSERT_TRUE(observer.pc);
  ASSERT_TRUE(observer.pc->CreateDataChannel("data_label", nullptr));
  observer.pc->CreateOffer(&observer);
  ASSERT_TRUE(PumpUntil([&] { return observer.created != nullptr; }));
  observer.pc->SetLocalDescription(nullptr, std::move(observer.created));
  ASSERT_TRUE(PumpUntil([&] { return !observer.pc; }));
  const int calls = observer.calls;
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(observer.calls, calls);  // closed with the last reference: nothing more
  EXPECT_EQ(observer.states.back(), PeerConnectionState::kClosed);
}

// The factory owns the audio device it is given: initialised before any peer
// connection can exist, refused when that fails, terminated once with it.
TEST_F(PeerConnectionTest, FactoryInitializesAndTerminatesItsAudioDevice) {
  struct CountingDevice : AudioDeviceModule {
    int32_t Init() override {
      ++inits;
      return init_result;
    }
    int32_t Terminate() override {
      ++terminates;
      return 0;
    }
    int32_t init_result = 0;
    int inits = 0;
    int terminates = 0;
  };
  auto device = std::make_shared<CountingDevice>();
  auto factory = PeerConnectionFactory::Create(nullptr, device, CreateBuiltinVideoEncoderFactory(),
                                               CreateBuiltinVideoDecoderFactory());
  ASSERT_TRUE(factory) << PeerConnectionFactory::LastError();
  EXPECT_EQ(device->inits, 1);
  EXPECT_EQ(device->terminates, 0);
  factory.reset();
  EXPECT_EQ(device->terminates, 1);

  auto failing = std::make_shared<CountingDevice>();
  failing->init_result = -1;
  EXPECT_FALSE(PeerConnectionFactory::Create(nullptr, failing, nullptr, nullptr));
  EXPECT_EQ(PeerConnectionFactory::LastError(), "audio device module failed to initialize");
  EXPECT_EQ(failing->terminates, 0);
}

TEST_F(PeerConnectionTest, RefusesMalformedInputAndBadConfiguration) {
  RecordingObserver observer;
  // TURN without credentials, bad scheme: no peer connection.
  for (const char* url : {"turn:127.0.0.1:3478", "http://127.0.0.1", "stun:127.0.0.1:99999"}) {
    RTCConfiguration config;
    config.servers.push_back(IceServer{"", {url}, "", ""});
    RTCError error;
    EXPECT_FALSE(factory_->CreatePeerConnection(config, &observer, &error)) << url;
    EXPECT_FALSE(error.ok());
  }
  auto pc = MakePc(&observer);
  ASSERT_TRUE(pc);
  // A candidate before any remote description is refused.
  SdpParseError error;
  auto candidate =
      CreateIceCandidate("0", 0, "candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host", &error);
  ASSERT_TRUE(candidate);
  EXPECT_FALSE(pc->AddIceCandidate(candidate.get()));
  // A description that skips the checks is still refused before the engine sees it.
  pc->SetRemoteDescription(&observer,
                           std::make_unique<SessionDescription>(SdpType::kAnswer, "garbage"));
  ASSERT_TRUE(PumpUntil([&] { return !observer.failures.empty(); }));
  EXPECT_FALSE(pc->remote_description());
  // Inconsistent bitrate limits.
  BitrateSettings bad;
  bad.min_bitrate_bps = 2000000;
  bad.max_bitrate_bps = 1000000;
  EXPECT_FALSE(pc->SetBitrate(bad).ok());
  pc->Close();
  pc->Close();  // twice is harmless
}

}  // namespace
}  // namespace rtc
