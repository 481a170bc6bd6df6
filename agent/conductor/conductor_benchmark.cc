// What a viewer gets from the agent, beside what it gets from the plain
// GStreamer pipeline a user would build instead (appsrc ! videoconvert !
// vp8enc | openh264enc ! pay ! webrtcbin, fed the same game's frames as soon
// as they are published, at a fixed 4.5 Mbit/s): games of moving, textured
// content, presented on their own clock (not in step with the frame pump),
// streamed to headless Chromium on loopback with the agent's field trials.
// Each row of ours is followed by its peer row (`peer` 1) on the same page,
// the same frames and the same cores, so that the two compare within one run.
// Counters, for each row:
//   width, input_fps, rooms, loss_pct, h264 (0/1), peer (0/1)
//                      what the row streams
//   fps_delivered      frames the viewers decoded per second (mean over the
//                      rooms), measured after the first 3 s
//   fps_sent           frames sent per second (their last packet left)
//   cpu_ms_per_frame   the sending process's CPU time per delivered frame
//                      (the game's painting included, the same for both)
//   latency_median_ms, latency_p99_ms
//                      a frame published in shared memory until its last
//                      packet leaves the payloader for the engine's RTP
//                      session (the pump's or the feeder's wait included)
//   peak_rss_mb        the process's peak resident memory during the row
//   sent_kbps          what the encoder produced over the window (ours)
//   sent_width         the width of the picture sent at the end (ours: less
//                      than `width` when the encoder could not keep up)
//   frames_skipped     frames the games published that were never sent
//                      (not read, dropped while the encoder was busy, or
//                      skipped by the encoder), over all rooms (ours)
//   freezes, frozen_s  the viewers' freezes and their time
//   target_kbps        the rate controller's target at the end (mean; ours)
//   encode_ms          the encoder's time per encoded frame (mean; ours)
// The rows: 720p30, 1080p30 and 1080p60 for VP8 and H.264 (hardware encoding
// asked for, which puts H.264 first; the adapter falls back to OpenH264
// here), each with its peer; and ours with 2 and 4 rooms and with 1 % and 5 %
// random loss (nftables in the benchmark's own network namespace; root is
// needed for that part). VESK_BENCH_SECONDS sets the window (default 10 s);
// VESK_BENCH_LONG=1 adds a second window after the first minute (counters
// with the suffix _60s).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "agent/conductor/browser_session_test_support.h"
#include "agent/conductor/packet_loss_test_support.h"
#include "agent/conductor/plain_pipeline_peer.h"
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
  double pump_median_ms = 0;  // of the latency: shared memory to the encoder's input
  double skipped = 0;
  double not_read = 0;     // of those, published but never read by the pump
  double not_encoded = 0;  // read but dropped before or by the encoder
  double freezes = 0;
  double frozen_s = 0;
  double target_kbps = 0;
  double sent_kbps = 0;
  double encode_ms = 0;
  double decoded = 0;     // frames, over all rooms
  double fps_sent = 0;    // frames whose last packet left, a second (mean over the rooms)
  double sent_width = 0;  // the picture's width at the end (mean; ours)
};

// One room of a game: streamed by a Conductor, or by the peer pipeline.
struct Room {
  Room(int index, int width, int height, int fps, bool peer)
      : session("bench" + std::to_string(index) + "_",
                static_cast<uint16_t>(width),
                static_cast<uint16_t>(height)),
        peer_(peer),
        width_(width),
        height_(height) {
    session.game.SetGameLike(true);
    // On the game's clock, at a phase of its own.
    const int64_t interval = 1000000 / fps;
    session.game.SetFrameInterval(std::chrono::microseconds(interval),
                                  std::chrono::microseconds(7919 * (index + 1) % interval));
  }
  bool Start(bool h264, int fps) {
    if (!peer_)
      return session.Start();
    // The same game, page and relay as ours; the pipeline in place of the
    // Conductor.
    if (session.relay.Start() <= 0)
      return false;
    session.game.Start();
    test::PlainPipelinePeer::Settings settings;
    settings.h264 = h264;
    settings.width = width_;
    settings.height = height_;
    settings.fps = fps;
    plain = std::make_unique<test::PlainPipelinePeer>(
        session.game.info(), capture::CaptureInfoName(session.entry), &session.relay, settings);
    return session.chromium.Start(session.relay.PageUrl("index.html")) && plain->Start();
  }
  Json::Value Report() {
    if (!peer_)
      return session.Report();
    plain->Relay();
    return test::ParseReport(session.relay.LatestReport());
  }
  Snapshot Take() {
    Snapshot s;
    s.report = Report();
    if (!peer_)
      s.counters = session.conductor->peer_connection()->GetVideoSenderCounters();
    Collect();
    s.published = session.game.frames();
    s.at = Clock::now();
    return s;
  }
  // The sender and the peer keep only their latest 512 frames (8.5 s at 60
  // fps): a window longer than that is read in steps shorter than it.
  void Collect() {
    const std::vector<std::pair<int64_t, int64_t>> latest =
        peer_ ? plain->FrameTimingsUs()
              : session.conductor->peer_connection()->GetVideoSenderCounters().frame_timings_us;
    for (const auto& timing : latest)
      timings.insert(timing);
  }
  ~Room() {
    if (plain)
      plain->Stop();
  }
  test::BrowserSession session;
  std::unique_ptr<test::PlainPipelinePeer> plain;
  std::map<int64_t, int64_t> timings;  // (read, sent), µs, every frame seen
  const bool peer_;
  const int width_;
  const int height_;
};

// Pumps for `how_long`, collecting every room's frame timings each second.
void PumpCollecting(std::vector<std::unique_ptr<Room>>& rooms, std::chrono::milliseconds how_long) {
  const auto end = Clock::now() + how_long;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    Pump(std::min<std::chrono::milliseconds>(
        std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(end - now)));
    for (auto& room : rooms)
      room->Collect();
  }
}

// The figures of one window [a, b] of every room.
Window Measure(std::vector<std::unique_ptr<Room>>& rooms,
               const std::vector<Snapshot>& a,
               const std::vector<Snapshot>& b) {
  Window w;
  std::vector<double> latencies;
  std::vector<double> pump_latencies;  // published -> read for the encoder
  for (size_t i = 0; i < rooms.size(); ++i) {
    const double seconds = std::chrono::duration<double>(b[i].at - a[i].at).count();
    const double decoded =
        b[i].report["framesDecoded"].asInt() - a[i].report["framesDecoded"].asInt();
    w.decoded += decoded;
    w.fps += decoded / seconds / rooms.size();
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
    w.sent_width += b[i].counters.frame_width / static_cast<double>(rooms.size());
    w.sent_kbps += static_cast<double>(b[i].counters.bytes_encoded - a[i].counters.bytes_encoded) *
                   8 / 1000 / seconds / rooms.size();
    const double encoded =
        static_cast<double>(b[i].counters.frames_encoded - a[i].counters.frames_encoded);
    if (encoded > 0)
      w.encode_ms += 1000 *
                     (b[i].counters.total_encode_time_s - a[i].counters.total_encode_time_s) /
                     encoded / rooms.size();
    const std::vector<int64_t> published = rooms[i]->session.game.PublishTimesUs();
    auto us = [](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    };
    const int64_t from = us(a[i].at);
    const int64_t to = us(b[i].at);
    for (const auto& [captured, sent_us] : rooms[i]->timings) {
      if (captured < from || captured > to)
        continue;
      w.fps_sent += 1 / seconds / rooms.size();
      // The frame read is the last one published before it was read.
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

void Report(benchmark::State& state, const Window& w, double cpu_s, const std::string& suffix) {
  state.counters["fps_delivered" + suffix] = w.fps;
  state.counters["fps_sent" + suffix] = w.fps_sent;
  state.counters["cpu_ms_per_frame" + suffix] = w.decoded > 0 ? 1000 * cpu_s / w.decoded : 0;
  state.counters["latency_median_ms" + suffix] = w.latency_median_ms;
  state.counters["latency_p99_ms" + suffix] = w.latency_p99_ms;
  state.counters["pump_median_ms" + suffix] = w.pump_median_ms;
  state.counters["frames_skipped" + suffix] = w.skipped;
  state.counters["not_read" + suffix] = w.not_read;
  state.counters["not_encoded" + suffix] = w.not_encoded;
  state.counters["freezes" + suffix] = w.freezes;
  state.counters["frozen_s" + suffix] = w.frozen_s;
  state.counters["target_kbps" + suffix] = w.target_kbps;
  state.counters["sent_kbps" + suffix] = w.sent_kbps;
  state.counters["sent_width" + suffix] = w.sent_width;
  state.counters["encode_ms" + suffix] = w.encode_ms;
}

// The process's CPU time so far (all threads), seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Starts the peak resident size over (the kernel's high-water mark).
void ResetPeakRss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double PeakRssMb() {
  double mb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f))
      if (std::strncmp(line, "VmHWM:", 6) == 0)
        mb = std::atof(line + 6) / 1024;
    std::fclose(f);
  }
  return mb;
}

void BM_Stream(benchmark::State& state) {
  const int room_count = static_cast<int>(state.range(0));
  const int loss = static_cast<int>(state.range(1));
  const int width = static_cast<int>(state.range(2));
  const int height = width * 9 / 16;
  const int input_fps = static_cast<int>(state.range(3));
  const bool h264 = state.range(4) != 0;
  const bool peer = state.range(5) != 0;
  state.counters["rooms"] = room_count;
  state.counters["loss_pct"] = loss;
  state.counters["width"] = width;
  state.counters["input_fps"] = input_fps;
  state.counters["h264"] = h264;
  state.counters["peer"] = peer;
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
  GetViewerRequests().hardware_encoding = h264;
  rtc::field_trial::InitFieldTrialsFromString(BuildFieldTrialString(AgentSettings()).c_str());
  for (auto _ : state) {
    test::MainLogCapture log;
    ResetPeakRss();
    std::vector<std::unique_ptr<Room>> rooms;
    for (int i = 0; i < room_count; ++i) {
      rooms.push_back(std::make_unique<Room>(i, width, height, input_fps, peer));
      if (!rooms.back()->Start(h264, input_fps)) {
        state.SkipWithError("a room did not start");
        return;
      }
    }
    const bool playing = rtc::test::PumpUntil([&] {
      for (auto& room : rooms)
        if (room->Report()["framesDecoded"].asInt() < 1)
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
    double cpu = ProcessCpuSeconds();
    PumpCollecting(rooms, window);
    auto b = take();
    Report(state, Measure(rooms, a, b), ProcessCpuSeconds() - cpu, "");
    if (long_run) {
      Pump(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(60) -
                                                                 (Clock::now() - started)));
      a = take();
      cpu = ProcessCpuSeconds();
      PumpCollecting(rooms, window);
      b = take();
      Report(state, Measure(rooms, a, b), ProcessCpuSeconds() - cpu, "_60s");
    }
    state.counters["peak_rss_mb"] = PeakRssMb();
    test::SetUdpLoss(0);
    state.SetIterationTime(std::chrono::duration<double>(window).count());
  }
  rtc::field_trial::InitFieldTrialsFromString(nullptr);
}
// Rows of ours, each followed by its peer's.
void StreamRows(benchmark::internal::Benchmark* b) {
  for (int width : {1280, 1920})
    for (int fps : {30, 60}) {
      if (width == 1280 && fps == 60)
        continue;
      for (int h264 : {0, 1})
        for (int peer : {0, 1})
          b->Args({1, 0, width, fps, h264, peer});
    }
  b->Args({2, 0, 1280, 30, 0, 0});
  b->Args({4, 0, 1280, 30, 0, 0});
  b->Args({1, 1, 1280, 30, 0, 0});
  b->Args({1, 5, 1280, 30, 0, 0});
}
BENCHMARK(BM_Stream)
    ->ArgNames({"rooms", "loss_pct", "width", "input_fps", "h264", "peer"})
    ->Apply(StreamRows)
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
