#include "common/src/encoder/nvenc.h"

#include <libyuv/convert_from.h>
#include <libyuv/video_common.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>

#include "common/src/encoder/nvenc_encoder_core.h"
#include "common/src/encoder/nvenc_runtime.h"
#include "common/src/logger.h"
#include "platform/base/mutex.h"

// The low-latency presets and the low-delay rate control are the ones this
// encoder is specified with; the header marks them deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vesk {

namespace {

constexpr char kTag[] = "[ENCODER] ";
constexpr char kDefaultVersionFile[] = "/proc/driver/nvidia/version";

struct CheckState {
  platform::Mutex mutex;  // held while the check runs: later callers wait for it
  std::optional<bool> answer RTC_GUARDED_BY(mutex);
  platform::Mutex file_mutex RTC_ACQUIRED_AFTER(mutex);
  std::string version_file RTC_GUARDED_BY(file_mutex);
};

CheckState& Check() {
  static CheckState* const state = new CheckState();
  return *state;
}

std::atomic<int32_t> g_last_reason{ERR_SUCCESS};

std::string DriverText(uint32_t driver) {
  return std::to_string(driver / 100) + "." + (driver % 100 < 10 ? "0" : "") +
         std::to_string(driver % 100);
}

std::string VersionText(uint32_t version) {
  return std::to_string(version) + " (major: " + std::to_string(version >> 4) +
         ", minor: " + std::to_string(version & 0xF) + ")";
}

uint32_t RoundUp32(uint32_t v) {
  return (v + 31) & ~31u;
}

// Runs `body`; any error is logged as the session's one line for `label`
// and answered false.
template <typename Body>
bool Guarded(const char* label, Body&& body) {
  try {
    return body();
  } catch (const NvencException& e) {
    LOG_MAIN << kTag << label << " - Error: NVENCSTATUS(" << static_cast<int>(e.status()) << "), "
             << e.what();
  } catch (const std::exception& e) {
    LOG_MAIN << kTag << label << " - Error: " << e.what();
  } catch (...) {
    LOG_MAIN << kTag << label << " - Error: Unknown";
  }
  return false;
}

}  // namespace

std::string DxgiFormatName(int32_t format) {
  switch (format) {
    case kDxgiFormatNv12:
      return "DXGI_FORMAT_NV12";
    case kDxgiFormatB8G8R8A8:
      return "DXGI_FORMAT_B8G8R8A8_UNORM";
    case kDxgiFormatR8G8B8A8:
      return "DXGI_FORMAT_R8G8B8A8_UNORM";
    case kDxgiFormatR10G10B10A2:
      return "DXGI_FORMAT_R10G10B10A2_UNORM";
    default:
      return std::to_string(format);
  }
}

uint32_t GetNvidiaDriverVersion() {
  std::string path;
  {
    CheckState& s = Check();
    platform::MutexLock lock(&s.file_mutex);
    path = s.version_file.empty() ? kDefaultVersionFile : s.version_file;
  }
  try {
    std::ifstream in(path);
    if (!in)
      throw std::runtime_error("cannot read " + path);
    std::string line;
    std::getline(in, line);
    // "NVRM version: NVIDIA UNIX x86_64 Kernel Module  470.57.02  Tue Jul 13 ..." or,
    // from the open kernel module,
    // "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  535.54.03  Release Build ..."
    static const std::regex kVersion(
        R"(Kernel Module(?: for \S+)?\s+((\d{1,5})\.(\d{1,3})(?:\.\d+)?)(\s|$))");
    std::smatch match;
    if (!std::regex_search(line, match, kVersion))
      throw std::runtime_error("no driver version in " + path);
    const unsigned long major = std::stoul(match[2].str());
    const unsigned long minor = std::stoul(match[3].str());
    // Hundredths, as the version is counted elsewhere (470.57 is 47057). A
    // minor version of 100 or more (470.103) has no such form; it counts as
    // .99 of its major version, which orders it right against any floor
    // given in hundredths.
    const auto driver = static_cast<uint32_t>(major * 100 + std::min(minor, 99ul));
    LOG_MAIN << kTag << "NvAPI_SYS_GetDriverAndBranchVersion - driver: " << driver
             << ", branch: " << match[1].str();
    return driver;
  } catch (const std::exception& e) {
    LOG_MAIN << kTag << "Error occured - " << e.what();
  } catch (...) {
    LOG_MAIN << kTag << "Error occured";
  }
  return 0;
}

bool nvenc_is_supported() {
  NvencRuntime& runtime = NvencRuntime::Get();
  if (!runtime.Load()) {
    g_last_reason = ERR_MODULE_NOT_FOUND;
    LOG_MAIN << kTag
             << "nvenc_is_supported - Error: NVENC library file is not found. Please ensure NV "
                "driver is installed.";
    return false;
  }
  const std::string floor = DriverText(kNvidiaDriverFloor);
  try {
    uint32_t version = 0;
    const NVENCSTATUS status = runtime.GetMaxSupportedVersion(&version);
    if (status != NV_ENC_SUCCESS)
      throw NvencException("NvEncodeAPIGetMaxSupportedVersion(&version_current) returned error " +
                               std::to_string(static_cast<int>(status)),
                           status);
    if (version < kNvencRequiredVersion) {
      g_last_reason = ERR_NOT_SUPPORT_VERSION;
      LOG_MAIN << kTag
               << "NvEnc - Error: Current Driver Version does not support this NvEncodeAPI "
                  "version, please upgrade driver("
               << floor << " or higher).\n  * Current  version: " << VersionText(version)
               << "\n  * Required version: " << VersionText(kNvencRequiredVersion);
      return false;
    }
    LOG_MAIN << kTag << "NvEncodeAPI - Current version: " << VersionText(version)
             << ", Required version : " << VersionText(kNvencRequiredVersion);
    const uint32_t driver = GetNvidiaDriverVersion();
    if (driver >= 1 && driver < kNvidiaDriverFloor) {
      g_last_reason = ERR_NOT_SUPPORT_VERSION;
      LOG_MAIN << kTag << "NvEnc - Error: please upgrade driver(" << floor
               << " or higher).\n  * Current version: " << driver;
      return false;
    }
    g_last_reason = ERR_SUCCESS;
    return true;
  } catch (const std::exception& e) {
    LOG_MAIN << kTag << "NvEnc - Error: " << e.what();
  } catch (...) {
    LOG_MAIN << kTag << "NvEnc - Error: Unknown";
  }
  g_last_reason = ERR_UNKNOWN;
  return false;
}

bool NvEnc::IsSupported(int32_t* reason) {
  bool answer = false;
  {
    CheckState& s = Check();
    platform::MutexLock lock(&s.mutex);
    if (!s.answer) {
      bool usable = nvenc_is_supported();
      if (usable) {
        D3D11Common device;
        int32_t device_reason = ERR_UNKNOWN;
        usable = device.Create("NVIDIA", &device_reason);
        g_last_reason = device_reason;
      }
      s.answer = usable;
    }
    answer = *s.answer;
  }
  if (reason)
    *reason = g_last_reason.load();
  return answer;
}

void SetNvidiaVersionFileForTesting(std::string path) {
  CheckState& s = Check();
  platform::MutexLock lock(&s.file_mutex);
  s.version_file = std::move(path);
}

void ResetNvEncCheckForTesting() {
  CheckState& s = Check();
  platform::MutexLock lock(&s.mutex);
  s.answer.reset();
  g_last_reason = ERR_SUCCESS;
}

NvEnc::NvEnc() {
  config_.preset = NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID;
}

NvEnc::~NvEnc() {
  platform::MutexLock lock(&mutex_);
  ReleaseSession();
  device_.Release();
}

void NvEnc::ReleaseSession() {
  input_mode_ = 0;
  encoder_.reset();
}

NvEncConfig NvEnc::config() const {
  platform::MutexLock lock(&mutex_);
  return config_;
}

bool NvEnc::Create(const NvEncConfig& config) {
  if (!IsSupported(nullptr))
    return false;
  platform::MutexLock lock(&mutex_);
  const bool created = Guarded("NvEnc::Create", [&] {
    mutex_.AssertHeld();  // run at once, under the lock
    ReleaseSession();
    if (!device_.Create("NVIDIA", nullptr))
      throw std::runtime_error("CreateDevice");
    config_ = config;
    NV_ENC_BUFFER_FORMAT format;
    switch (config_.input_format) {
      case kDxgiFormatNv12:
        format = NV_ENC_BUFFER_FORMAT_NV12;
        break;
      case kDxgiFormatB8G8R8A8:
        format = NV_ENC_BUFFER_FORMAT_ARGB;
        break;
      case kDxgiFormatR8G8B8A8:
        format = NV_ENC_BUFFER_FORMAT_ABGR;
        break;
      case kDxgiFormatR10G10B10A2:
        format = NV_ENC_BUFFER_FORMAT_ABGR10;
        break;
      default:
        throw std::runtime_error("Unsupported dxgi format");
    }
    GUID codec;
    if (config_.codec == 1)
      codec = NV_ENC_CODEC_H264_GUID;
    else if (config_.codec == 2)
      codec = NV_ENC_CODEC_HEVC_GUID;
    else
      throw std::runtime_error("Unsupported codec");
    if (config_.width == 0 || config_.height == 0 || config_.max_width < config_.width ||
        config_.max_height < config_.height)
      throw std::runtime_error("Invalid size");
    // The buffers are made at the maximum size, so Resize can pick any
    // size up to it.
    encoder_ = std::make_shared<NvencEncoderCore>(device_.handle(), RoundUp32(config_.max_width),
                                                  RoundUp32(config_.max_height), format, 0);
    NV_ENC_INITIALIZE_PARAMS params{};
    NV_ENC_CONFIG encode_config{};
    params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    encode_config.version = NV_ENC_CONFIG_VER;
    params.encodeConfig = &encode_config;
    encoder_->CreateDefaultEncoderParams(&params, codec, config_.preset);
    params.encodeWidth = params.darWidth = config_.width;
    params.encodeHeight = params.darHeight = config_.height;
    params.maxEncodeWidth = RoundUp32(config_.max_width);
    params.maxEncodeHeight = RoundUp32(config_.max_height);
    params.frameRateNum = config_.frame_rate;
    params.frameRateDen = 1;
    params.enablePTD = 1;
    encode_config.gopLength = config_.gop_length;
    encode_config.rcParams.rateControlMode =
        static_cast<NV_ENC_PARAMS_RC_MODE>(config_.rate_control_mode);
    encode_config.rcParams.averageBitRate = config_.bitrate;
    encode_config.rcParams.maxBitRate = config_.bitrate;
    encoder_->CreateEncoder(&params);
    return true;
  });
  if (!created)
    ReleaseSession();
  return created;
}

bool NvEnc::Encode(const rtc::I420Buffer& frame,
                   std::vector<std::vector<uint8_t>>* packets,
                   webrtc::EncodeResult* result) {
  // The whole step under the lock: it switches the input mode and uses the
  // session that Create replaces.
  platform::MutexLock lock(&mutex_);
  return Guarded("NvEnc::Encode", [&] {
    mutex_.AssertHeld();  // run at once, under the lock
    return EncodeImpl(frame, packets, result);
  });
}

bool NvEnc::EncodeImpl(const rtc::I420Buffer& frame,
                       std::vector<std::vector<uint8_t>>* packets,
                       webrtc::EncodeResult* result) {
  if (!device_.IsValid()) {
    result->status = REASON::INVALID_CONTEXT;
    throw std::runtime_error("Invalid Context");
  }
  if (input_mode_ != 1) {
    input_mode_ = 1;
    LOG_MAIN << kTag << "NvEnc::Encode - ENCODE_STATUS_BUFFER";
  }
  if (!encoder_) {
    result->status = REASON::INVALID_ENCODER;
    throw std::runtime_error("Invalid Encoder");
  }
  const auto fw = static_cast<uint32_t>(frame.width());
  const auto fh = static_cast<uint32_t>(frame.height());
  if (config_.width < fw || config_.height < fh) {
    result->status = REASON::INVALID_BUFFER_SIZE;
    throw std::runtime_error("Invalid Buffer Size. Config(" + std::to_string(config_.width) + "x" +
                             std::to_string(config_.height) + ") < Buffer(" + std::to_string(fw) +
                             "x" + std::to_string(fh) + ")");
  }
  NvencEncoderCore::InputFrame input;
  try {
    input = encoder_->LockInput();
  } catch (const NvencException&) {
    result->status = REASON::FAILED_MAP;
    throw;
  }
  // Unlocked on every way out.
  struct Unlock {
    NvencEncoderCore* core;
    ~Unlock() {
      try {
        if (core)
          core->UnlockInput();
      } catch (...) {
      }
    }
  } unlock{encoder_.get()};
  int converted = -1;
  switch (config_.input_format) {
    case kDxgiFormatNv12:
      converted = libyuv::I420ToNV12(frame.DataY(), frame.StrideY(), frame.DataU(), frame.StrideU(),
                                     frame.DataV(), frame.StrideV(), input.data,
                                     static_cast<int>(input.pitch),
                                     input.data + size_t{input.pitch} * input.allocated_height,
                                     static_cast<int>(input.pitch), frame.width(), frame.height());
      break;
    case kDxgiFormatB8G8R8A8:
    case kDxgiFormatR8G8B8A8:
      converted = libyuv::ConvertFromI420(
          frame.DataY(), frame.StrideY(), frame.DataU(), frame.StrideU(), frame.DataV(),
          frame.StrideV(), input.data, static_cast<int>(input.pitch), frame.width(), frame.height(),
          config_.input_format == kDxgiFormatR8G8B8A8 ? libyuv::FOURCC_ABGR : libyuv::FOURCC_ARGB);
      break;
    default:
      throw std::runtime_error("Unsupported video format");
  }
  if (converted != 0) {
    result->status = REASON::FAILED_MAP;
    throw std::runtime_error("ConvertFromI420 failed");
  }
  unlock.core = nullptr;
  encoder_->UnlockInput();
  return EncodeWithCopy(packets, result);
}

bool NvEnc::EncodeWithCopy(std::vector<std::vector<uint8_t>>* packets,
                           webrtc::EncodeResult* result) {
  // The frame is already in the encoder's input buffer.
  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  if (force_idr.exchange(false))
    pic.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR;
  try {
    encoder_->EncodeFrame(packets, &pic);
  } catch (const NvencException&) {
    result->status = REASON::FAILED_ENCODE;
    throw;
  }
  uint32_t size = 0;
  for (const auto& packet : *packets)
    size += static_cast<uint32_t>(packet.size());
  result->width = config_.width;
  result->height = config_.height;
  result->size = size;
  result->status = size == 0 ? REASON::NO_OUTPUT : REASON::SUCCESS;
  return size != 0;
}

uint32_t NvEnc::GetWidth() {
  platform::MutexLock lock(&mutex_);
  return config_.width;
}

uint32_t NvEnc::GetHeight() {
  platform::MutexLock lock(&mutex_);
  return config_.height;
}

void NvEnc::ApplyReconfigure(bool reset_encoder, bool force_idr_now, bool new_size) {
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  NV_ENC_CONFIG encode_config{};
  reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  encode_config.version = NV_ENC_CONFIG_VER;
  reconfigure.reInitEncodeParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
  reconfigure.reInitEncodeParams.encodeConfig = &encode_config;
  reconfigure.resetEncoder = reset_encoder ? 1 : 0;
  reconfigure.forceIDR = force_idr_now ? 1 : 0;
  encoder_->GetInitializeParams(&reconfigure.reInitEncodeParams);
  NV_ENC_INITIALIZE_PARAMS& params = reconfigure.reInitEncodeParams;
  params.frameRateNum = config_.frame_rate;
  params.frameRateDen = 1;
  encode_config.rcParams.averageBitRate = config_.bitrate;
  encode_config.rcParams.maxBitRate = config_.bitrate;
  if (new_size) {
    params.encodeWidth = params.darWidth = config_.width;
    params.encodeHeight = params.darHeight = config_.height;
  }
  encoder_->Reconfigure(&reconfigure);
}

bool NvEnc::Reconfig(uint32_t frame_rate, uint32_t bitrate, bool force) {
  platform::MutexLock lock(&mutex_);
  return Guarded("NvEnc::Reconfig", [&] {
    mutex_.AssertHeld();  // run at once, under the lock
    if (!encoder_)
      return false;
    const auto differs = [](uint32_t a, uint32_t b, uint32_t by) {
      return (a > b ? a - b : b - a) > by;
    };
    if (!force && !differs(frame_rate, config_.frame_rate, 5) &&
        !differs(bitrate, config_.bitrate, 1000))
      return true;
    config_.frame_rate = frame_rate;
    config_.bitrate = bitrate;
    // A rate change keeps the stream going: no encoder reset, which would
    // make the next frame an IDR frame.
    ApplyReconfigure(false, false, false);
    return true;
  });
}

bool NvEnc::Resize(uint32_t width, uint32_t height) {
  platform::MutexLock lock(&mutex_);
  return Guarded("NvEnc::Resize", [&] {
    mutex_.AssertHeld();  // run at once, under the lock
    if (!encoder_ || width == 0 || height == 0 || width > config_.max_width ||
        height > config_.max_height || (width == config_.width && height == config_.height))
      return false;
    config_.width = width;
    config_.height = height;
    ApplyReconfigure(true, true, true);
    return true;
  });
}

bool NvEnc::Reset(int32_t format) {
  NvEncConfig config;
  {
    platform::MutexLock lock(&mutex_);
    LOG_MAIN << kTag << "NvEnc::Reset - " << DxgiFormatName(format);
    config_.input_format = format;
    // The new session's largest size is the current one.
    config_.max_width = config_.width;
    config_.max_height = config_.height;
    config = config_;
  }
  return Create(config);
}

}  // namespace vesk
