#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/common/capture_layout.h"
#include "platform/base/mutex.h"
#include "platform/shm/shared_memory.h"

namespace vesk::capture {

// The writer side of the game's audio ring ("%s_AUDIO"), made by whichever
// side opens it first. Open() is called from the installer thread and from
// the audio hooks; the view, once there, stays until Close() (teardown).
class AudioRingWriter {
 public:
  void SetName(std::string name);
  // Opens (or creates) the ring once; later calls return the cached view.
  // status() tells the outcome (AudioRingCode, 0 when open).
  uint8_t* Open();
  uint8_t* view() const { return view_.load(std::memory_order_acquire); }
  uint32_t status() const { return status_.load(std::memory_order_relaxed); }
  void Close();

  enum class WriteResult { kWritten, kNoCredit, kNoRing, kTooLarge };
  // Writes one packet (header: length 26 + cbSize, frame count, the wave
  // format with its extra bytes; then the samples) when the ring's credit is
  // above 0, taking one credit. `format` holds 18 + cbSize bytes.
  WriteResult WritePacket(const uint8_t* format,
                          uint32_t format_bytes,
                          uint32_t frames,
                          const uint8_t* samples,
                          uint32_t sample_bytes);

 private:
  platform::Mutex mutex_;
  std::string name_ RTC_GUARDED_BY(mutex_);
  std::unique_ptr<platform::SharedMemory> memory_ RTC_GUARDED_BY(mutex_);
  std::atomic<uint8_t*> view_{nullptr};
  std::atomic<uint32_t> status_{0};
  // Packets of several audio threads one at a time (the ring's header and
  // data; not the C++ fields).
  platform::Mutex write_mutex_;
};

}  // namespace vesk::capture
