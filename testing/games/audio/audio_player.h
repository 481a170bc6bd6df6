#pragma once

// Plays a known sound through the Core Audio stand-in the way a game's audio
// thread does: its own audio client on the default render endpoint, the
// format checked with IsFormatSupported, initialised in shared mode, and a
// loop of GetBuffer, fill, ReleaseBuffer paced by the stream's padding.
//
// Sound kinds: "float" — a 440 Hz sine (amplitude 0.5) in the mix format
// (float, every channel the same sample); "pcm16" — the same sine as 16-bit
// PCM at the mix rate and channel count (amplitude 16384); "silence" — zero
// buffers released with AUDCLNT_BUFFERFLAGS_SILENT. Sample n of the tone is
// sin(2π · 440 · n / rate), counted from the stream's first frame.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct IAudioClient;

namespace vesk::games {

// Sample n of the tone at `rate`.
float ToneSample(uint64_t n, uint32_t rate);

class AudioPlayer {
 public:
  struct Stats {
    uint64_t releases = 0;  // successful ReleaseBuffer calls with frames
    uint64_t frames = 0;    // frames released
    uint64_t failures = 0;  // failed GetBuffer/ReleaseBuffer calls
  };

  // Starts the audio thread. `period_ms`: how often it tops up the stream.
  // `record_path`: when not empty, the bytes the endpoint received are
  // written there when the player stops.
  bool Start(const std::string& kind, uint32_t period_ms, const std::string& record_path);
  // Stops the thread and releases the stream. Safe to call twice.
  Stats Stop();
  ~AudioPlayer() { Stop(); }

  // Periods played so far.
  uint64_t periods() const { return periods_.load(); }

 private:
  struct Stream;
  // Makes and starts the stream; false (failed_ set, the step logged) when a
  // step fails.
  bool OpenStream(Stream* stream);
  // Tops the stream up to about three periods.
  void FillPeriods(const Stream& stream, uint64_t* sample);
  // The bytes the endpoint received, to record_path_.
  void SaveRecording(IAudioClient* client) const;
  void Run();

  std::string kind_;
  uint32_t period_ms_ = 10;
  std::string record_path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> periods_{0};
  Stats stats_;
};

}  // namespace vesk::games
