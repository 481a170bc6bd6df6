// Latency of one game frame through a Conductor on loopback: from the moment
// the frame is published in shared memory (as a capture module publishes
// it) until the encoded frame leaves for the RTP packetizer of the peer
// connection, and until the in-process viewer has decoded it. The pump's
// 10 ms interval is part of the path measured.

#include <benchmark/benchmark.h>

#include <chrono>

#include "agent/conductor/conductor_test_support.h"
#include "agent/conductor/viewer_session_test_support.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// 640 x 360: the software encoder's rate control skips most single frames of
// a larger picture at the start bitrate, which would measure waits, not the
// path.
struct BenchSession {
  static std::string EntryText() { return "K2_BENCH/user/x/3/" + std::to_string(getpid()); }
  BenchSession() : game(EntryText(), 640, 360) {
    rtc::Thread::WrapCurrent();
    conductor = test::MakeLoopbackConductor(EntryText(), &client, &main_window, &link);
    conductor->room_state_ = GRS_PEER_CONNECTING;
  }
  ~BenchSession() {
    conductor->Close();
    viewer.Stop();
  }

  bool Connect() {
    if (!viewer.Start() || conductor->InitRTC("[]") != EINITRTC_OK)
      return false;
    relay = std::make_unique<test::ViewerRelay>(&client, &viewer, conductor.get());
    conductor->CreateOffer();
    // Frames until the first one is decoded: the codec is negotiated and the
    // first key frame is through.
    return rtc::test::PumpUntil(
        [&] {
          relay->Relay();
          if (conductor->room_state_ == GRS_PEER_CONNECTED)
            game.WriteFrame();
          return viewer.video_frames() > 0;
        },
        15000);
  }

  uint64_t FramesIn() const {
    return conductor->peer_connection()->GetVideoSenderCounters().frames_in;
  }
  uint64_t Sent() const {
    const auto counters = conductor->peer_connection()->GetVideoSenderCounters();
    return counters.frames_encoded + counters.frames_dropped;
  }

  test::MainLogCapture log;
  test::FakeClient client;
  test::FakeMainWnd main_window;
  test::FakeGameLink link;
  test::TestGame game;
  std::shared_ptr<Conductor> conductor;
  viewer::WebrtcbinViewer viewer;
  std::unique_ptr<test::ViewerRelay> relay;
};

// Runs the UI loop in 1 ms steps until `done` or `timeout_ms`.
template <class Done>
bool Poll(Done done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= deadline)
      return false;
    rtc::Thread::Current()->ProcessMessages(1);
  }
  return true;
}

// The receiver takes a frame as new only when the previous copy stamp is at
// most a second old (a game presents continuously), so every timed frame
// follows an untimed one shortly before it. A frame the encoder skips is
// counted as lost and the measurement is made again.
template <class Reached>
void MeasureFrames(benchmark::State& state, BenchSession& session, Reached reached) {
  int lost = 0;
  for (auto _ : state) {
    double seconds = -1;
    for (int attempt = 0; attempt < 20 && seconds < 0; ++attempt) {
      const uint64_t delivered = session.FramesIn();
      session.game.WriteFrame();
      Poll([&] { return session.FramesIn() != delivered; }, 1000);
      Poll([] { return false; }, 30);  // the encoder is idle again
      const auto before = reached();
      session.game.WriteFrame();
      const auto published = Clock::now();
      if (Poll([&] { return reached() != before; }, 500))
        seconds = std::chrono::duration<double>(Clock::now() - published).count();
      else
        ++lost;
    }
    if (seconds < 0) {
      state.SkipWithError("frames did not arrive");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["lost"] = lost;
}

void BM_FrameToPacketizer(benchmark::State& state) {
  BenchSession session;
  if (!session.Connect()) {
    state.SkipWithError("no connection");
    return;
  }
  MeasureFrames(state, session, [&] { return session.Sent(); });
}
BENCHMARK(BM_FrameToPacketizer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

void BM_FrameToViewerDecoded(benchmark::State& state) {
  BenchSession session;
  if (!session.Connect()) {
    state.SkipWithError("no connection");
    return;
  }
  MeasureFrames(state, session, [&] { return session.viewer.video_frames(); });
}
BENCHMARK(BM_FrameToViewerDecoded)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
