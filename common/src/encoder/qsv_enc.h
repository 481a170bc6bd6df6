#pragma once

// The Quick Sync encode session through the Media SDK dispatcher, entirely
// in system memory: each I420 frame is converted into a free NV12 surface
// and encoded synchronously; the H.264 bytes come back in the caller's
// buffer. All sessions of the process are joined to one main session. On
// this platform every session is given the VA display of the Intel GPU.

#include <mfx/mfxvideo++.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/src/encoder/encoder_base.h"
#include "platform/base/mutex.h"
#include "rtc/pc/video_frame.h"

namespace vesk {

class SysMemFrameAllocator;

// "MFX_ERR_UNSUPPORTED (-3)"; the bare number for a value without a name.
std::string MfxStatusToString(mfxStatus status);

struct QsvConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  uint32_t bitrate = 0;  // bits per second
  uint32_t codec = 1;    // 1 H.264, 2 HEVC
  uint16_t ten_bit = 0;  // HEVC only: Main 10
};

// Bounds of the session's waits (a surface, a busy device, a larger output
// buffer, the sync point).
inline constexpr int kQsvSurfaceWaits = 100;  // of 10 ms
inline constexpr int kQsvBusyRetries = 1000;  // of 1 ms
inline constexpr int kQsvBufferRetries = 4;
inline constexpr uint32_t kQsvSyncTimeoutMs = 2000;

class QsvEnc : public webrtc::EncoderBase {
 public:
  class Internal;

  QsvEnc();
  ~QsvEnc() override;

  // The process-wide check, run once; `reason` receives the last Quick Sync
  // reason (an ENCODER_ERROR_REASON value).
  static bool IsSupported(int32_t* reason);

  bool Create(const QsvConfig& config);
  // Encodes `frame` (at least the session's size) into `output`; the
  // result's data points into it.
  bool Encode(const rtc::I420Buffer& frame,
              std::vector<uint8_t>* output,
              webrtc::EncodeResult* result);

  uint32_t GetWidth() override;
  uint32_t GetHeight() override;
  bool Reconfig(uint32_t frame_rate, uint32_t bitrate, bool force) override;
  // The input format cannot change: always false.
  bool Reset(int32_t format) override;
  bool Resize(uint32_t width, uint32_t height) override;

  QsvConfig config() const;
  uint32_t frame_counter() const;

 private:
  void Close();
  bool CreateImpl();
  void FillParams(mfxVideoParam* params);
  mfxU16 FindFreeSurface() const;

  // Recursive: every operation holds it whole, and Resize re-creates the
  // session through Create, which closes the old one under the same lock.
  mutable std::recursive_mutex mutex_;
  QsvConfig config_;
  std::shared_ptr<MFXVideoSession> session_;
  std::shared_ptr<MFXVideoENCODE> encoder_;
  std::shared_ptr<SysMemFrameAllocator> allocator_;
  mfxExtCodingOption coding_option_{};
  mfxExtCodingOption2 coding_option2_{};
  mfxExtCodingOption3 coding_option3_{};
  mfxExtHEVCParam hevc_param_{};
  std::vector<mfxExtBuffer*> ext_buffers_;
  mfxFrameAllocResponse response_{};
  std::vector<mfxFrameSurface1> surfaces_;
  uint32_t frame_counter_ = 0;
};

// The process-wide main session.
class QsvEnc::Internal {
 public:
  static Internal& Instance();
  explicit Internal(int32_t* reason);
  ~Internal();

  // A session initialised for hardware, API 1.3; empty on failure (logged).
  static std::shared_ptr<MFXVideoSession> CreateSessionImpl(int32_t* reason);
  // A new session joined to the main one; empty on failure (logged).
  std::shared_ptr<MFXVideoSession> CreateSession();
  // Disjoins a session made by CreateSession.
  void ReleaseSession(const std::shared_ptr<MFXVideoSession>& session);
  static std::shared_ptr<SysMemFrameAllocator> CreateFrameAllocator();
  bool valid() const { return main_ != nullptr; }

 private:
  platform::Mutex join_mutex_;  // joins and disjoins of the shared main session
  std::shared_ptr<MFXVideoSession> main_;
};

// Tests: run the process-wide check again and forget the main session.
void ResetQsvEncCheckForTesting();

}  // namespace vesk
