#pragma once

// Our small layer over the NVENC API in place of the vendor's encoder helper
// classes: one encode session on a CUDA context with one system-memory input
// buffer of the maximum encode size and one bitstream buffer, encoding
// synchronously (no output delay: a frame's packets come back from the same
// call). Failures are raised as NvencException.

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

class NvencException : public std::runtime_error {
 public:
  NvencException(const std::string& text, NVENCSTATUS status)
      : std::runtime_error(text), status_(status) {}
  NVENCSTATUS status() const { return status_; }

 private:
  NVENCSTATUS status_;
};

class NvencEncoderCore {
 public:
  // Opens the session on `cuda_context`.
  NvencEncoderCore(void* cuda_context,
                   uint32_t width,
                   uint32_t height,
                   NV_ENC_BUFFER_FORMAT format,
                   uint32_t extra_output_delay);
  ~NvencEncoderCore();
  NvencEncoderCore(const NvencEncoderCore&) = delete;
  NvencEncoderCore& operator=(const NvencEncoderCore&) = delete;

  // The preset's configuration linked into `params` (which must point at a
  // versioned config), the constructor's size, 30/1 fps, picture-type
  // decision on, no B-frames, IDR period = GOP length and parameter sets on
  // every IDR.
  void CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, GUID codec, GUID preset);
  // Initialises the encoder and makes its buffers at the maximum size.
  void CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params);
  void GetInitializeParams(NV_ENC_INITIALIZE_PARAMS* params) const;
  void Reconfigure(const NV_ENC_RECONFIGURE_PARAMS* params);

  struct InputFrame {
    uint8_t* data = nullptr;
    uint32_t pitch = 0;
    uint32_t allocated_height = 0;  // rows of the buffer (the maximum height)
  };
  // Locks the input buffer for writing; the frame is encoded from it.
  InputFrame LockInput();
  void UnlockInput();
  // Encodes the input buffer; `packets` receives the output (nothing when
  // the encoder wants more input).
  void EncodeFrame(std::vector<std::vector<uint8_t>>* packets, NV_ENC_PIC_PARAMS* pic_params);
  void DestroyEncoder();

  NV_ENC_BUFFER_FORMAT format() const { return format_; }
  bool initialized() const { return initialized_; }

 private:
  void Check(NVENCSTATUS status, const char* call) const;

  NV_ENCODE_API_FUNCTION_LIST api_{};
  void* encoder_ = nullptr;
  uint32_t width_;
  uint32_t height_;
  NV_ENC_BUFFER_FORMAT format_;
  bool initialized_ = false;
  NV_ENC_INITIALIZE_PARAMS params_{};
  NV_ENC_CONFIG config_{};
  NV_ENC_INPUT_PTR input_ = nullptr;
  NV_ENC_OUTPUT_PTR output_ = nullptr;
  uint32_t pitch_ = 0;
  uint32_t frame_index_ = 0;
};

}  // namespace vesk
