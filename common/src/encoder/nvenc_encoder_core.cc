#include "common/src/encoder/nvenc_encoder_core.h"

#include <cstring>

#include "common/src/encoder/nvenc_runtime.h"

namespace vesk {

NvencEncoderCore::NvencEncoderCore(void* cuda_context,
                                   uint32_t width,
                                   uint32_t height,
                                   NV_ENC_BUFFER_FORMAT format,
                                   uint32_t)
    : width_(width), height_(height), format_(format) {
  api_.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  Check(NvencRuntime::Get().CreateInstance(&api_), "NvEncodeAPICreateInstance");
  if (!api_.nvEncOpenEncodeSessionEx)
    throw NvencException("EncodeAPI not found", NV_ENC_ERR_NO_ENCODE_DEVICE);
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = cuda_context;
  open.apiVersion = NVENCAPI_VERSION;
  void* encoder = nullptr;
  const NVENCSTATUS status = api_.nvEncOpenEncodeSessionEx(&open, &encoder);
  if (status != NV_ENC_SUCCESS || !encoder) {
    // A failed open may still have made a session, which holds one of the
    // GPU's few session places until it is destroyed.
    if (encoder && api_.nvEncDestroyEncoder)
      api_.nvEncDestroyEncoder(encoder);
    throw NvencException("nvEncOpenEncodeSessionEx failed", status);
  }
  encoder_ = encoder;
}

NvencEncoderCore::~NvencEncoderCore() {
  try {
    DestroyEncoder();
  } catch (...) {
  }
}

void NvencEncoderCore::Check(NVENCSTATUS status, const char* call) const {
  if (status == NV_ENC_SUCCESS)
    return;
  std::string text = std::string(call) + " failed";
  if (encoder_ && api_.nvEncGetLastErrorString) {
    if (const char* last = api_.nvEncGetLastErrorString(encoder_); last && *last)
      text += ": " + std::string(last);
  }
  throw NvencException(text, status);
}

void NvencEncoderCore::CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params,
                                                  GUID codec,
                                                  GUID preset) {
  if (!params || !params->encodeConfig)
    throw NvencException("Invalid initialize params", NV_ENC_ERR_INVALID_PTR);
  NV_ENC_CONFIG* config = params->encodeConfig;
  std::memset(config, 0, sizeof(*config));
  config->version = NV_ENC_CONFIG_VER;
  params->encodeGUID = codec;
  params->presetGUID = preset;
  params->encodeWidth = params->darWidth = params->maxEncodeWidth = width_;
  params->encodeHeight = params->darHeight = params->maxEncodeHeight = height_;
  params->frameRateNum = 30;
  params->frameRateDen = 1;
  params->enablePTD = 1;
  params->enableEncodeAsync = 0;
  // bufferFormat stays unset: it is for Direct3D 12 sessions only.
  NV_ENC_PRESET_CONFIG preset_config{};
  preset_config.version = NV_ENC_PRESET_CONFIG_VER;
  preset_config.presetCfg.version = NV_ENC_CONFIG_VER;
  Check(api_.nvEncGetEncodePresetConfig(encoder_, codec, preset, &preset_config),
        "nvEncGetEncodePresetConfig");
  *config = preset_config.presetCfg;
  config->version = NV_ENC_CONFIG_VER;
  // A real-time stream: no B-frames, and every IDR carries the parameter
  // sets for a viewer who missed the first ones.
  config->frameIntervalP = 1;
  if (std::memcmp(&codec, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0) {
    config->encodeCodecConfig.h264Config.idrPeriod = config->gopLength;
    config->encodeCodecConfig.h264Config.repeatSPSPPS = 1;
  } else {
    config->encodeCodecConfig.hevcConfig.idrPeriod = config->gopLength;
    config->encodeCodecConfig.hevcConfig.repeatSPSPPS = 1;
  }
}

void NvencEncoderCore::CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params) {
  if (!params || !params->encodeConfig)
    throw NvencException("Invalid initialize params", NV_ENC_ERR_INVALID_PTR);
  params_ = *params;
  config_ = *params->encodeConfig;
  // The GOP length may have been set after the defaults.
  if (std::memcmp(&params_.encodeGUID, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0)
    config_.encodeCodecConfig.h264Config.idrPeriod = config_.gopLength;
  else
    config_.encodeCodecConfig.hevcConfig.idrPeriod = config_.gopLength;
  params_.encodeConfig = &config_;
  Check(api_.nvEncInitializeEncoder(encoder_, &params_), "nvEncInitializeEncoder");
  initialized_ = true;
  NV_ENC_CREATE_INPUT_BUFFER input{};
  input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  input.width = params_.maxEncodeWidth ? params_.maxEncodeWidth : params_.encodeWidth;
  input.height = params_.maxEncodeHeight ? params_.maxEncodeHeight : params_.encodeHeight;
  input.bufferFmt = format_;
  Check(api_.nvEncCreateInputBuffer(encoder_, &input), "nvEncCreateInputBuffer");
  input_ = input.inputBuffer;
  NV_ENC_CREATE_BITSTREAM_BUFFER output{};
  output.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  Check(api_.nvEncCreateBitstreamBuffer(encoder_, &output), "nvEncCreateBitstreamBuffer");
  output_ = output.bitstreamBuffer;
}

void NvencEncoderCore::GetInitializeParams(NV_ENC_INITIALIZE_PARAMS* params) const {
  if (!params || !params->encodeConfig)
    throw NvencException("Invalid initialize params", NV_ENC_ERR_INVALID_PTR);
  NV_ENC_CONFIG* config = params->encodeConfig;
  *config = config_;
  *params = params_;
  params->encodeConfig = config;
}

void NvencEncoderCore::Reconfigure(const NV_ENC_RECONFIGURE_PARAMS* params) {
  if (!params || !params->reInitEncodeParams.encodeConfig)
    throw NvencException("Invalid reconfigure params", NV_ENC_ERR_INVALID_PTR);
  NV_ENC_RECONFIGURE_PARAMS copy = *params;
  Check(api_.nvEncReconfigureEncoder(encoder_, &copy), "nvEncReconfigureEncoder");
  params_ = params->reInitEncodeParams;
  config_ = *params->reInitEncodeParams.encodeConfig;
  params_.encodeConfig = &config_;
}

NvencEncoderCore::InputFrame NvencEncoderCore::LockInput() {
  if (!input_)
    throw NvencException("No input buffer", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  NV_ENC_LOCK_INPUT_BUFFER lock{};
  lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  lock.inputBuffer = input_;
  Check(api_.nvEncLockInputBuffer(encoder_, &lock), "nvEncLockInputBuffer");
  if (!lock.bufferDataPtr || lock.pitch == 0) {
    api_.nvEncUnlockInputBuffer(encoder_, input_);
    throw NvencException("nvEncLockInputBuffer gave no memory", NV_ENC_ERR_MAP_FAILED);
  }
  pitch_ = lock.pitch;
  InputFrame frame;
  frame.data = static_cast<uint8_t*>(lock.bufferDataPtr);
  frame.pitch = lock.pitch;
  frame.allocated_height = params_.maxEncodeHeight ? params_.maxEncodeHeight : params_.encodeHeight;
  return frame;
}

void NvencEncoderCore::UnlockInput() {
  Check(api_.nvEncUnlockInputBuffer(encoder_, input_), "nvEncUnlockInputBuffer");
}

void NvencEncoderCore::EncodeFrame(std::vector<std::vector<uint8_t>>* packets,
                                   NV_ENC_PIC_PARAMS* pic_params) {
  packets->clear();
  if (!initialized_ || !input_ || !output_)
    throw NvencException("Encoder not initialized", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  NV_ENC_PIC_PARAMS pic{};
  if (pic_params)
    pic = *pic_params;
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputWidth = params_.encodeWidth;
  pic.inputHeight = params_.encodeHeight;
  pic.inputPitch = pitch_ ? pitch_ : params_.maxEncodeWidth;
  pic.inputBuffer = input_;
  pic.outputBitstream = output_;
  pic.bufferFmt = format_;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  pic.frameIdx = frame_index_;
  pic.inputTimeStamp = frame_index_++;
  const NVENCSTATUS status = api_.nvEncEncodePicture(encoder_, &pic);
  if (status == NV_ENC_ERR_NEED_MORE_INPUT)
    return;
  Check(status, "nvEncEncodePicture");
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = output_;
  Check(api_.nvEncLockBitstream(encoder_, &lock), "nvEncLockBitstream");
  const auto* data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
  if (data && lock.bitstreamSizeInBytes > 0)
    packets->emplace_back(data, data + lock.bitstreamSizeInBytes);
  Check(api_.nvEncUnlockBitstream(encoder_, output_), "nvEncUnlockBitstream");
}

void NvencEncoderCore::DestroyEncoder() {
  if (!encoder_)
    return;
  if (initialized_) {
    // Flush: an end-of-stream picture.
    NV_ENC_PIC_PARAMS eos{};
    eos.version = NV_ENC_PIC_PARAMS_VER;
    eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    api_.nvEncEncodePicture(encoder_, &eos);
  }
  if (input_)
    api_.nvEncDestroyInputBuffer(encoder_, input_);
  if (output_)
    api_.nvEncDestroyBitstreamBuffer(encoder_, output_);
  input_ = nullptr;
  output_ = nullptr;
  api_.nvEncDestroyEncoder(encoder_);
  encoder_ = nullptr;
  initialized_ = false;
}

}  // namespace vesk
