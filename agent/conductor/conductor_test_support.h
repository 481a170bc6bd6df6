#pragma once

// Test fixtures of the Conductor: recording fakes of the signaling client,
// the main window and the game link, a game that writes frames and audio
// into shared memory as the capture modules do, and a main-log reader.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_client.h"
#include "agent/conductor/game_link.h"
#include "agent/conductor/imw_for_conductor.h"
#include "agent/media/main_log_capture.h"
#include "capture/common/capture_layout.h"
#include "capture/module/audio_ring_writer.h"
#include "capture/module/frame_buffer_writer.h"
#include "common/src/logger.h"
#include "platform/base/mutex.h"
#include "platform/base/tick.h"
#include "platform/shm/shared_memory.h"

namespace vesk::test {

struct SetLogData {
  int32_t log_type;
  std::string room_id;
  std::string data;
};

class FakeClient : public ConductorClient {
 public:
  void SendToPeer(const std::string& command,
                  const std::string& json,
                  const std::string& room_id) override {
    sent.push_back({command, json});
    if (on_send)
      on_send(command, json);
    (void)room_id;
  }
  void SendSetLogData(int32_t log_type,
                      const std::string&,
                      const std::string&,
                      const std::string& room_id,
                      const std::string& data) override {
    log_data.push_back({log_type, room_id, data});
  }
  void SendViewerCount(const std::string&) override { ++viewer_counts; }
  void SendStatsLog(Conductor*) override { ++stats_logs; }
  int32_t state() const override { return client_state; }

  int Count(int32_t log_type) const {
    int n = 0;
    for (auto& d : log_data)
      n += d.log_type == log_type;
    return n;
  }

  std::vector<std::pair<std::string, std::string>> sent;  // command, JSON
  std::function<void(const std::string&, const std::string&)> on_send;
  std::vector<SetLogData> log_data;
  int viewer_counts = 0;
  int stats_logs = 0;
  int32_t client_state = 7;  // connected
};

class FakeMainWnd : public IMWforConductor {
 public:
  void OnStreamingStarted(Conductor*) override { ++started; }
  void OnStreamingEnded(Conductor*) override { ++ended; }
  int started = 0;
  int ended = 0;
};

class FakeGameLink : public GameLink {
 public:
  struct Call {
    std::string handler;
    std::string text;  // the mouse text, or the object's "command" member
  };
  void SendToGame(Conductor*, const std::vector<GameMessageRequest>& records) override {
    for (auto& r : records)
      game_records.push_back(r.id);
  }
  GlobalCode CheckGameWindow(Conductor*) override { return window; }
  void OnRoomClosed(Conductor*) override { ++rooms_closed; }
  bool HandleMouseText(Conductor*, const std::string& text) override {
    calls.push_back({"HandleMouseText", text});
    return mouse_result;
  }
  bool HandleKeyInput(Conductor*, const Json::Value& v) override {
    return Record("HandleKeyInput", v);
  }
  bool HandleNamedKeyInput(Conductor*, const Json::Value& v) override {
    return Record("HandleNamedKeyInput", v);
  }
  bool HandleVkeyInput(Conductor*, const Json::Value& v) override {
    return Record("HandleVkeyInput", v);
  }
  bool HandleVjoystickInput(Conductor*, const Json::Value& v) override {
    return Record("HandleVjoystickInput", v);
  }
  bool HandleActionEvent(Conductor*, const Json::Value& v) override {
    return Record("HandleActionEvent", v);
  }
  bool HandleTextInput(Conductor*, const Json::Value& v) override {
    return Record("HandleTextInput", v);
  }
  // Writes the show state as the game link does (through the Conductor's check).
  bool HandleWebShowState(Conductor* c, const Json::Value& v) override {
    Record("HandleWebShowState", v);
    ShowState show;
    show.state = v["state"].asString() == "Sub" ? 1 : v["state"].asString() == "Sleep" ? 2 : 0;
    show.screen_width = v.get("screenWidth", 0).asInt();
    show.screen_height = v.get("screenHeight", 0).asInt();
    return c->SetShowState(show);
  }

  std::vector<uint32_t> game_records;
  std::vector<Call> calls;
  GlobalCode window = ERRORCODE_SUCCESS;
  bool mouse_result = true;
  int rooms_closed = 0;

 private:
  bool Record(const char* handler, const Json::Value& v) {
    calls.push_back({handler, v.get("command", "").asString()});
    return true;
  }
};

// The capture module's side of one game: its control block (status 13001)
// and a thread that writes a BGRA frame about every 30 ms and 10 ms of
// 44.1 kHz stereo audio every 10 ms, through the capture modules' own frame
// buffer and audio ring writers, and only while the agent grants credit, as
// a module does.
class TestGame {
 public:
  TestGame(const std::string& entry_text, uint16_t width, uint16_t height, uint32_t game_key = 7)
      : entry_text_(entry_text), width_(width), height_(height) {
    bool existed = false;
    const std::string ci = capture::CaptureInfoName(entry_text_);
    block_ = platform::SharedMemory::Create(ci, capture::kCaptureInfoSize, &existed);
    info_ = reinterpret_cast<capture::CaptureInfo*>(block_->data());
    std::memset(info_, 0, capture::kCaptureInfoSize);
    info_->header_version = capture::kHeaderVersion;
    info_->game_key = game_key;
    info_->status = 13001;
    info_->audio_ready = 1;
    frames_writer_.Reset(info_, ci);
    ring_writer_.SetName(capture::AudioRingName(ci));
    ring_writer_.Open();
  }
  ~TestGame() {
    Stop();
    frames_writer_.Close();
    ring_writer_.Close();
  }

  void Start() {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

  // One present of the game: with frame credit from the agent, the frame is
  // copied into the next slot and published. Returns the copy tick it
  // published, or 0 when no frame was copied.
  uint32_t WriteFrame() {
    const uint32_t pitch = 4u * width_;
    capture::Store(info_->width, width_);
    capture::Store(info_->height, height_);
    capture::Store(info_->present_tick, platform::GetTickCount() | 1u);
    if (!capture::TakeCredit(info_->frame_credit) || !frames_writer_.TryLock())
      return 0;
    capture::FrameSlot slot;
    if (frames_writer_.Acquire(uint64_t{pitch} * height_, &slot) != capture::kFrameBufferOk) {
      frames_writer_.Unlock();
      return 0;
    }
    frames_writer_.BeginCopy();
    const int n = frames_.load();
    if (game_like_) {
      PaintGameLike(slot.data, pitch, n);
    } else {
      for (uint32_t y = 0; y < height_; ++y) {
        uint8_t* row = slot.data + y * pitch;
        for (uint32_t x = 0; x < width_; ++x) {
          const bool bar = ((x + n * 8) % width_) < width_ / 8;
          row[4 * x] = bar ? 255 : static_cast<uint8_t>(x);
          row[4 * x + 1] = bar ? 255 : static_cast<uint8_t>(y);
          row[4 * x + 2] = bar ? 255 : 64;
          row[4 * x + 3] = 255;
        }
      }
    }
    frames_writer_.Publish(slot, true, pitch, width_, height_);
    frames_writer_.Unlock();
    {
      platform::MutexLock lock(&publish_mutex_);
      publish_times_us_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    }
    ++frames_;
    return capture::Load(info_->copy_tick);
  }

  // 10 ms of a 440 Hz tone, when the agent has granted ring credit.
  void WriteAudio() {
    constexpr int kFrames = 441;
    int16_t samples[kFrames * 2];
    for (int i = 0; i < kFrames; ++i) {
      const int16_t v = static_cast<int16_t>(6000 * std::sin(phase_));
      phase_ += 2 * M_PI * 440 / 44100;
      samples[2 * i] = samples[2 * i + 1] = v;
    }
    capture::PacketWaveFormat format{};
    format.format_tag = capture::kWaveFormatPcm;
    format.channels = 2;
    format.samples_per_sec = 44100;
    format.bits_per_sample = 16;
    format.block_align = 4;
    format.avg_bytes_per_sec = 44100 * 4;
    ring_writer_.WritePacket(reinterpret_cast<const uint8_t*>(&format), sizeof(format), kFrames,
                             reinterpret_cast<const uint8_t*>(samples), sizeof(samples));
  }

  capture::CaptureInfo* info() { return info_; }
  int frames() const { return frames_; }

  // Before Start: a textured picture that scrolls, with sprites moving
  // across it, in place of the bar; and frames every `interval` from
  // `phase` after the start in place of every 30 ms.
  void SetGameLike(bool game_like) { game_like_ = game_like; }
  void SetFrameInterval(std::chrono::microseconds interval, std::chrono::microseconds phase) {
    frame_interval_ = interval;
    frame_phase_ = phase;
  }
  // When each published frame was published (steady clock, µs).
  std::vector<int64_t> PublishTimesUs() const {
    platform::MutexLock lock(&publish_mutex_);
    return publish_times_us_;
  }

 private:
  void Run() {
    auto next_audio = std::chrono::steady_clock::now();
    auto next_frame = next_audio + frame_phase_;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_audio) {
        WriteAudio();
        next_audio += std::chrono::milliseconds(10);
      }
      if (now >= next_frame) {
        WriteFrame();
        next_frame += frame_interval_;
      }
      std::this_thread::sleep_until(std::min(next_audio, next_frame));
    }
  }

  // A texture twice the width of the picture, scrolled by 6 pixels a frame,
  // and eight sprites of 64 x 64 moving in their own directions.
  void PaintGameLike(uint8_t* data, uint32_t pitch, int n) {
    const uint32_t texture_width = 2 * width_;
    if (texture_.empty()) {
      texture_.resize(size_t{4} * texture_width * height_);
      uint32_t seed = 1;
      for (uint32_t y = 0; y < height_; ++y)
        for (uint32_t x = 0; x < texture_width; ++x) {
          seed = seed * 1664525u + 1013904223u;
          const uint32_t block = ((x / 16) * 2654435761u) ^ ((y / 16) * 40503u);
          uint8_t* p = &texture_[(size_t{y} * texture_width + x) * 4];
          p[0] = static_cast<uint8_t>((block & 0xff) / 2 + (seed >> 28));
          p[1] = static_cast<uint8_t>(((block >> 8) & 0xff) / 2 + ((seed >> 24) & 0xf));
          p[2] = static_cast<uint8_t>(((block >> 16) & 0xff) / 2 + ((seed >> 20) & 0xf));
          p[3] = 255;
        }
    }
    const uint32_t scroll = static_cast<uint32_t>(n * 6) % width_;
    for (uint32_t y = 0; y < height_; ++y)
      std::memcpy(data + size_t{y} * pitch, &texture_[(size_t{y} * texture_width + scroll) * 4],
                  size_t{4} * width_);
    for (int s = 0; s < 8; ++s) {
      const uint32_t size = 64;
      if (width_ <= size || height_ <= size)
        break;
      const uint32_t x0 = static_cast<uint32_t>(s * 151 + n * (3 + s)) % (width_ - size);
      const uint32_t y0 = static_cast<uint32_t>(s * 89 + n * (2 + s % 3)) % (height_ - size);
      for (uint32_t y = y0; y < y0 + size; ++y) {
        uint8_t* row = data + size_t{y} * pitch + size_t{4} * x0;
        for (uint32_t x = 0; x < size; ++x) {
          row[4 * x] = static_cast<uint8_t>(40 * s + x);
          row[4 * x + 1] = static_cast<uint8_t>(255 - 30 * s);
          row[4 * x + 2] = static_cast<uint8_t>(y - y0 + 4 * s);
        }
      }
    }
  }

  std::string entry_text_;
  uint16_t width_;
  uint16_t height_;
  std::unique_ptr<platform::SharedMemory> block_;
  capture::CaptureInfo* info_ = nullptr;
  capture::FrameBufferWriter frames_writer_;
  capture::AudioRingWriter ring_writer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  double phase_ = 0;
  bool game_like_ = false;
  std::chrono::microseconds frame_interval_{30000};
  std::chrono::microseconds frame_phase_{0};
  std::vector<uint8_t> texture_;
  mutable platform::Mutex publish_mutex_;
  std::vector<int64_t> publish_times_us_ RTC_GUARDED_BY(publish_mutex_);
  std::thread thread_;
};

// A Conductor of the game `entry_text` (its control block open) whose peer
// connections gather loopback candidates only.
inline std::shared_ptr<Conductor> MakeLoopbackConductor(const std::string& entry_text,
                                                        FakeClient* client,
                                                        FakeMainWnd* main_window,
                                                        FakeGameLink* link) {
  auto conductor = Conductor::Create(client, main_window, link);
  conductor->set_entry_text(entry_text);
  if (!conductor->OpenCaptureInfo())
    return nullptr;
  rtc::PeerConnectionFactory::Options options;
  options.local_addresses = {"127.0.0.1"};
  conductor->set_factory_options(options);
  return conductor;
}

}  // namespace vesk::test
