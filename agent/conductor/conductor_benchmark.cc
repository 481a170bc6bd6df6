// What a viewer gets from the agent: Conductors stream 1280 x 720 games at
// 30 fps of moving, textured content (presented on the game's own clock, not
// in step with the frame pump) to headless Chromium on loopback, with the
// agent's field trials. Counters, for each case:
//   fps_delivered      frames the viewers decoded per second (mean over the
//                      rooms), measured after the first 3 s
//   latency_median_ms, latency_p99_ms
//                      a frame published in shared memory until its last
//                      packet leaves the payloader for the engine's RTP
//                      session (the pump's wait included)
//   frames_skipped     frames the games published that were never sent
//                      (not read, dropped while the encoder was busy, or
//                      skipped by the encoder), over all rooms
//   freezes, frozen_s  the viewers' freezes and their time
//   target_kbps        the rate controller's target at the end (mean)
//   encode_ms          the encoder's time per encoded frame (mean)
// for 1, 2 and 4 rooms, and one room at 1 % and 5 % random loss (nftables in
// the benchmark's own network namespace; root is needed for that part).
// VESK_BENCH_SECONDS sets the window (default 10 s); VESK_BENCH_LONG=1 adds
// a second window after the first minute (counters with the suffix _60s);
// VESK_BENCH_H264=1 asks for hardware encoding, which puts H.264 first (the
// adapter falls back to OpenH264 here); VP8 otherwise.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agent/conductor/browser_session_test_support.h"
#include "agent/conductor/packet_loss_test_support.h"
#include "common/src/config_values.h"
#include "common/src/viewer_requests.h"
#include "rtc/base/field_trial.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

bool g_own_namespace = false;

void Pump(std::chrono::milliseconds how_long) {
  const auto end = Clock::now() + how_long;
  rtc::test::PumpUntil([&] { return Clock::now() >= end; }, how_long + std::chrono::seconds(1));
}

struct Snapshot {
  Json::Value report;
  rtc::VideoSenderCounters counters;
  int published = 0;
  Clock::time_point at;
};

struct Window {
  double fps = 0;
  double latency_median_ms = 0;
  double latency_p99_ms = 0;
  double pump_median_ms = 0;  // of the latency: shared memory to the track
  double skipped = 0;
  double not_read = 0;     // of those, published but never read by the pump
  double not_encoded = 0;  // read but dropped before or by the encoder
  double freezes = 0;
  double frozen_s = 0;
  double target_kbps = 0;
  double encode_ms = 0;
};

struct Room {
  explicit Room(int index) : session("bench" + std::to_string(index) + "_", 1280, 720) {
    session.game.SetGameLike(true);
    // 30 fps on the game's clock, at a phase of its own.
    session.game.SetFrameInterval(std::chrono::microseconds(33333),
                                  std::chrono::microseconds(7919 * (index + 1) % 33333));
  }
  Snapshot Take() {
    Snapshot s;
    s.report = session.Report();
    s.counters = session.conductor->peer_connection()->GetVideoSenderCounters();
    s.published = session.game.frames();
    s.at = Clock::now();
    return s;
  }
  test::BrowserSession session;
};

// The figures of one window [a, b] of every room.
Window Measure(std::vector<std::unique_ptr<Room>>& rooms,
               const std::vector<Snapshot>& a,
               const std::vector<Snapshot>& b) {
  Window w;
  std::vector<double> latencies;
  std::vector<double> pump_latencies;  // published -> handed to the track
  for (size_t i = 0; i < rooms.size(); ++i) {
    const double seconds = std::chrono::duration<double>(b[i].at - a[i].at).count();
    w.fps += (b[i].report["framesDecoded"].asInt() - a[i].report["framesDecoded"].asInt()) /
             seconds / rooms.size();
    const double sent = static_cast<double>(b[i].counters.frames_encoded) -
                        static_cast<double>(a[i].counters.frames_encoded);
    w.skipped += std::max(0.0, (b[i].published - a[i].published) - sent);
    const double read =
        static_cast<double>(b[i].counters.frames_in) - static_cast<double>(a[i].counters.frames_in);
    w.not_read += std::max(0.0, (b[i].published - a[i].published) - read);
    w.not_encoded += static_cast<double>(b[i].counters.frames_dropped) -
                     static_cast<double>(a[i].counters.frames_dropped);
    w.freezes += b[i].report["freezeCount"].asInt() - a[i].report["freezeCount"].asInt();
    w.frozen_s += b[i].report["totalFreezesDuration"].asDouble() -
                  a[i].report["totalFreezesDuration"].asDouble();
    w.target_kbps += b[i].counters.target_bitrate_bps / 1000.0 / rooms.size();
    const double encoded =
        static_cast<double>(b[i].counters.frames_encoded - a[i].counters.frames_encoded);
    if (encoded > 0)
      w.encode_ms += 1000 *
                     (b[i].counters.total_encode_time_s - a[i].counters.total_encode_time_s) /
                     encoded / rooms.size();
    const std::vector<int64_t> published = rooms[i]->session.game.PublishTimesUs();
    const int64_t from =
        std::chrono::duration_cast<std::chrono::microseconds>(a[i].at.time_since_epoch()).count();
    for (const auto& [captured, sent_us] : b[i].counters.frame_timings_us) {
      if (captured < from)
        continue;
      // The frame the pump read is the last one published before it read.
      auto it = std::upper_bound(published.begin(), published.end(), captured);
      if (it == published.begin())
        continue;
      latencies.push_back((sent_us - *std::prev(it)) / 1000.0);
      pump_latencies.push_back((captured - *std::prev(it)) / 1000.0);
    }
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    w.latency_median_ms = latencies[latencies.size() / 2];
    w.latency_p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    std::sort(pump_latencies.begin(), pump_latencies.end());
    w.pump_median_ms = pump_latencies[pump_latencies.size() / 2];
  }
  return w;
}

void Report(benchmark::State& state, const Window& w, const std::string& suffix) {
  state.counters["fps_delivered" + suffix] = w.fps;
  state.counters["latency_median_ms" + suffix] = w.latency_median_ms;
  state.counters["latency_p99_ms" + suffix] = w.latency_p99_ms;
  state.counters["pump_median_ms" + suffix] = w.pump_median_ms;
  state.counters["frames_skipped" + suffix] = w.skipped;
  state.counters["not_read" + suffix] = w.not_read;
  state.counters["not_encoded" + suffix] = w.not_encoded;
  state.counters["freezes" + suffix] = w.freezes;
  state.counters["frozen_s" + suffix] = w.frozen_s;
  state.counters["target_kbps" + suffix] = w.target_kbps;
  state.counters["encode_ms" + suffix] = w.encode_ms;
}

void BM_Stream(benchmark::State& state) {
  const int room_count = static_cast<int>(state.range(0));
  const int loss = static_cast<int>(state.range(1));
  if (viewer::ChromiumRunner::FindBrowser().empty()) {
    state.SkipWithError("no Chromium");
    return;
  }
  if (loss > 0 && !g_own_namespace) {
    state.SkipWithError("packet loss needs a network namespace of our own (root)");
    return;
  }
  const char* window_env = std::getenv("VESK_BENCH_SECONDS");
  const auto window = std::chrono::seconds(window_env ? std::max(1, std::atoi(window_env)) : 10);
  const bool long_run = std::getenv("VESK_BENCH_LONG") != nullptr;
  rtc::Thread::WrapCurrent();
  GetViewerRequests().hardware_encoding = std::getenv("VESK_BENCH_H264") != nullptr;
  rtc::field_trial::InitFieldTrialsFromString(BuildFieldTrialString(AgentSettings()).c_str());
  for (auto _ : state) {
    test::MainLogCapture log;
    std::vector<std::unique_ptr<Room>> rooms;
    for (int i = 0; i < room_count; ++i) {
      rooms.push_back(std::make_unique<Room>(i));
      if (!rooms.back()->session.Start()) {
        state.SkipWithError("a room did not start");
        return;
      }
    }
    const bool playing = rtc::test::PumpUntil([&] {
      for (auto& room : rooms)
        if (room->session.Report()["framesDecoded"].asInt() < 1)
          return false;
      return true;
    });
    if (!playing) {
      state.SkipWithError("no picture");
      return;
    }
    test::SetUdpLoss(loss);
    auto take = [&] {
      std::vector<Snapshot> s;
      for (auto& room : rooms)
        s.push_back(room->Take());
      return s;
    };
    const auto started = Clock::now();
    Pump(std::chrono::seconds(3));
    auto a = take();
    Pump(window);
    auto b = take();
    Report(state, Measure(rooms, a, b), "");
    if (long_run) {
      Pump(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(60) -
                                                                 (Clock::now() - started)));
      a = take();
      Pump(window);
      b = take();
      Report(state, Measure(rooms, a, b), "_60s");
    }
    test::SetUdpLoss(0);
    state.SetIterationTime(std::chrono::duration<double>(window).count());
  }
  state.counters["rooms"] = room_count;
  state.counters["loss_pct"] = loss;
  rtc::field_trial::InitFieldTrialsFromString(nullptr);
}
BENCHMARK(BM_Stream)
    ->ArgNames({"rooms", "loss_pct"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({1, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
  // Before any thread: the loss cases drop packets in a namespace of their
  // own, where nothing else runs.
  if (unshare(CLONE_NEWNET) == 0 && vesk::test::RunQuietly("ip link set lo up") &&
      vesk::test::SetUdpLoss(0))
    vesk::g_own_namespace = true;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
