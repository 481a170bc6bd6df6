#pragma once

// Process-wide requests of the viewers, set from the gateway's relay of a
// viewer's application data and read by every Conductor (bandwidth lines,
// bitrate limits, encoder choice, audio track).

#include <atomic>
#include <cstdint>

namespace vesk {

struct ViewerRequests {
  // Video quality the viewer asked for: 1 (best) to 3; 1 until a viewer sets it.
  std::atomic<int32_t> resolution_level{1};
  // The viewer asked for hardware encoding.
  std::atomic<bool> hardware_encoding{false};
  // The viewer switched the game's audio on ("enable_audio_track").
  std::atomic<bool> audio_track{false};
};

ViewerRequests& GetViewerRequests();

}  // namespace vesk
