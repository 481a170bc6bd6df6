#pragma once

// One hardware encode session (NVENC or Quick Sync) as the hardware encoders
// see it, and the result of one encode step. Creating and encoding are not
// virtual: the encoder that made a session reaches them through the
// concrete class.

#include <atomic>
#include <cstdint>

#include "common/src/encoder/encoder_enums.h"

namespace webrtc {

class EncoderBase {
 public:
  virtual ~EncoderBase() = default;

  virtual uint32_t GetWidth() = 0;
  virtual uint32_t GetHeight() = 0;
  // New frame rate (frames per second) and bitrate (bits per second); with
  // `force` the session is reconfigured even for small changes.
  virtual bool Reconfig(uint32_t frame_rate, uint32_t bitrate, bool force) = 0;
  // Re-creates the session for a new input format (a DXGI format number).
  virtual bool Reset(int32_t format) = 0;
  virtual bool Resize(uint32_t width, uint32_t height) = 0;

  // Set by the owning encoder when the next frame must be an IDR frame;
  // consumed (exchanged with false) by the session's next encode.
  std::atomic<bool> force_idr{false};
};

// What one encode step produced.
struct EncodeResult {
  explicit EncodeResult(uint32_t rtp_timestamp) : timestamp(rtp_timestamp) {}

  const uint8_t* data = nullptr;  // Quick Sync only: the encoded frame
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t size = 0;  // encoded bytes (NVENC: over all packets)
  uint32_t timestamp = 0;
  int32_t frame_type = 0;  // 1 key frame, 2 delta frame
  vesk::REASON status = vesk::REASON::UNKNOWN;
};

}  // namespace webrtc
