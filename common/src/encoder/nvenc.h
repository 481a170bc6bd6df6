#pragma once

// The NVENC encode session: system-memory I420 frames converted into the
// encoder's input buffer in the session's input format and encoded as a
// low-latency constant-bitrate live stream. Before any session is made, the
// process checks once whether NVENC can be used at all (runtime library, API
// version, driver version, an NVIDIA device that opens).

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/src/encoder/encoder_base.h"
#include "common/src/encoder/gpu_device.h"
#include "platform/base/mutex.h"
#include "rtc/pc/video_frame.h"

namespace vesk {

class NvencEncoderCore;

// DXGI format numbers of the session input.
inline constexpr int32_t kDxgiFormatNv12 = 103;
inline constexpr int32_t kDxgiFormatB8G8R8A8 = 87;
inline constexpr int32_t kDxgiFormatR8G8B8A8 = 28;
inline constexpr int32_t kDxgiFormatR10G10B10A2 = 24;
std::string DxgiFormatName(int32_t format);

// The lowest driver for our API version (hundredths: 47057 is 470.57).
inline constexpr uint32_t kNvidiaDriverFloor = 47057;

struct NvEncConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t frame_rate = 0;
  uint32_t bitrate = 0;
  uint32_t gop_length = 0;
  uint32_t codec = 1;  // 1 H.264, 2 HEVC
  int32_t input_format = kDxgiFormatB8G8R8A8;
  uint32_t rate_control_mode = NV_ENC_PARAMS_RC_CBR;
  GUID preset{};  // set by the constructor of NvEnc: the low-latency default
};

// The NVIDIA driver version in hundredths (470.57.02 gives 47057); 0 when
// it cannot be told.
uint32_t GetNvidiaDriverVersion();
// The runtime library, API version and driver check; writes the last reason.
bool nvenc_is_supported();

class NvEnc : public webrtc::EncoderBase {
 public:
  NvEnc();
  ~NvEnc() override;

  // The process-wide check, run once; `reason` receives the last NVENC
  // reason (an ENCODER_ERROR_REASON value).
  static bool IsSupported(int32_t* reason);

  bool Create(const NvEncConfig& config);
  // Encodes `frame` (at most the session's size); `packets` receives the
  // output. True when output was produced.
  bool Encode(const rtc::I420Buffer& frame,
              std::vector<std::vector<uint8_t>>* packets,
              webrtc::EncodeResult* result);

  uint32_t GetWidth() override;
  uint32_t GetHeight() override;
  bool Reconfig(uint32_t frame_rate, uint32_t bitrate, bool force) override;
  bool Reset(int32_t format) override;
  bool Resize(uint32_t width, uint32_t height) override;

  NvEncConfig config() const;

 private:
  void ReleaseSession() RTC_REQUIRES(mutex_);
  bool EncodeImpl(const rtc::I420Buffer& frame,
                  std::vector<std::vector<uint8_t>>* packets,
                  webrtc::EncodeResult* result) RTC_REQUIRES(mutex_);
  bool EncodeWithCopy(std::vector<std::vector<uint8_t>>* packets, webrtc::EncodeResult* result)
      RTC_REQUIRES(mutex_);
  // Reconfigures with the stored settings.
  void ApplyReconfigure(bool reset_encoder, bool force_idr, bool new_size) RTC_REQUIRES(mutex_);

  // Every operation holds it whole; none calls another under it.
  mutable platform::Mutex mutex_;
  D3D11Common device_ RTC_GUARDED_BY(mutex_);
  std::shared_ptr<NvencEncoderCore> encoder_ RTC_GUARDED_BY(mutex_);
  NvEncConfig config_ RTC_GUARDED_BY(mutex_);
  int input_mode_ RTC_GUARDED_BY(mutex_) = 0;  // 1: frames from system memory
};

// Tests: where the driver version is read, and run the process-wide check
// again.
void SetNvidiaVersionFileForTesting(std::string path);
void ResetNvEncCheckForTesting();

}  // namespace vesk
