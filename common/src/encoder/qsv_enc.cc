#include "common/src/encoder/qsv_enc.h"

#include <libyuv/convert_from.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/src/encoder/encoder_enums.h"
#include "common/src/encoder/gpu_device.h"
#include "common/src/encoder/hardware_clock.h"
#include "common/src/encoder/sysmem_frame_allocator.h"
#include "common/src/logger.h"
#include "platform/base/mutex.h"

namespace vesk {

namespace {

constexpr char kTag[] = "[ENCODER] ";
constexpr mfxU16 kNoSurface = 0xFFFF;
constexpr mfxU16 kIdrFrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;

struct StatusName {
  int value;
  const char* name;
};

// MFX_ERR_NONE comes first, so that it (not a task alias) names 0.
constexpr StatusName kStatusNames[] = {
    {0, "MFX_ERR_NONE"},
    {-1, "MFX_ERR_UNKNOWN"},
    {-2, "MFX_ERR_NULL_PTR"},
    {-3, "MFX_ERR_UNSUPPORTED"},
    {-4, "MFX_ERR_MEMORY_ALLOC"},
    {-5, "MFX_ERR_NOT_ENOUGH_BUFFER"},
    {-6, "MFX_ERR_INVALID_HANDLE"},
    {-7, "MFX_ERR_LOCK_MEMORY"},
    {-8, "MFX_ERR_NOT_INITIALIZED"},
    {-9, "MFX_ERR_NOT_FOUND"},
    {-10, "MFX_ERR_MORE_DATA"},
    {-11, "MFX_ERR_MORE_SURFACE"},
    {-12, "MFX_ERR_ABORTED"},
    {-13, "MFX_ERR_DEVICE_LOST"},
    {-14, "MFX_ERR_INCOMPATIBLE_VIDEO_PARAM"},
    {-15, "MFX_ERR_INVALID_VIDEO_PARAM"},
    {-16, "MFX_ERR_UNDEFINED_BEHAVIOR"},
    {-17, "MFX_ERR_DEVICE_FAILED"},
    {-18, "MFX_ERR_MORE_BITSTREAM"},
    {-19, "MFX_ERR_INCOMPATIBLE_AUDIO_PARAM"},
    {-20, "MFX_ERR_INVALID_AUDIO_PARAM"},
    {-21, "MFX_ERR_GPU_HANG"},
    {-22, "MFX_ERR_REALLOC_SURFACE"},
    {1, "MFX_WRN_IN_EXECUTION"},
    {2, "MFX_WRN_DEVICE_BUSY"},
    {3, "MFX_WRN_VIDEO_PARAM_CHANGED"},
    {4, "MFX_WRN_PARTIAL_ACCELERATION"},
    {5, "MFX_WRN_INCOMPATIBLE_VIDEO_PARAM"},
    {6, "MFX_WRN_VALUE_NOT_CHANGED"},
    {7, "MFX_WRN_OUT_OF_RANGE"},
    {8, "MFX_TASK_WORKING"},
    {9, "MFX_TASK_BUSY"},
    {10, "MFX_WRN_FILTER_SKIPPED"},
    {11, "MFX_WRN_INCOMPATIBLE_AUDIO_PARAM"},
    {12, "MFX_ERR_NONE_PARTIAL_OUTPUT"},
    {-10000, "MFX_ERR_MORE_DATA_SUBMIT_TASK"},
};

std::runtime_error Error(const std::string& text, mfxStatus status) {
  return std::runtime_error(text + MfxStatusToString(status));
}

uint16_t Align16(uint32_t v) {
  return static_cast<uint16_t>((v + 15) & ~15u);
}

// Kilobits per second in the 16-bit fields, with the multiplier above 65535.
void SetRate(mfxInfoMFX* mfx, uint32_t bps) {
  const uint32_t kbps = std::max<uint32_t>(1, bps / 1000);
  const uint32_t multiplier = std::max<uint32_t>(1, (kbps + 65534) / 65535);
  mfx->BRCParamMultiplier = static_cast<mfxU16>(multiplier);
  mfx->TargetKbps = static_cast<mfxU16>(kbps / multiplier);
  mfx->MaxKbps = mfx->TargetKbps;
}

uint32_t OutputSize(const mfxVideoParam& params) {
  return uint32_t{params.mfx.BufferSizeInKB} *
         std::max<uint32_t>(1, params.mfx.BRCParamMultiplier) * 1000;
}

template <typename Body>
bool Guarded(const char* label, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LOG_MAIN << kTag << label << " - Error: " << e.what();
  } catch (...) {
    LOG_MAIN << kTag << label << " - Error: Unknown";
  }
  return false;
}

// The process-wide state: the check's answer and reason, the main session,
// and the VA display every session is given.
struct QsvState {
  platform::Mutex mutex;
  std::optional<bool> answer RTC_GUARDED_BY(mutex);
  std::atomic<int32_t> last_reason{ERR_SUCCESS};
  QsvEnc::Internal* internal RTC_GUARDED_BY(mutex) = nullptr;  // kept to the end of the process
  D3D11Common* va RTC_GUARDED_BY(mutex) = nullptr;
};

QsvState& State() {
  static QsvState* const state = new QsvState();
  return *state;
}

void* VaDisplay() {
  QsvState& s = State();
  platform::MutexLock lock(&s.mutex);
  if (!s.va) {
    s.va = new D3D11Common();
    s.va->Create("Intel", nullptr);
  }
  return s.va->handle();
}

}  // namespace

std::string MfxStatusToString(mfxStatus status) {
  for (const StatusName& entry : kStatusNames)
    if (entry.value == status)
      return std::string(entry.name) + " (" + std::to_string(status) + ")";
  return std::to_string(status);
}

// ---- Internal ----------------------------------------------------------------

QsvEnc::Internal& QsvEnc::Internal::Instance() {
  QsvState& s = State();
  platform::MutexLock lock(&s.mutex);
  if (!s.internal)
    s.internal = new Internal(nullptr);
  return *s.internal;
}

QsvEnc::Internal::Internal(int32_t* reason) : main_(CreateSessionImpl(reason)) {}

QsvEnc::Internal::~Internal() = default;

std::shared_ptr<MFXVideoSession> QsvEnc::Internal::CreateSessionImpl(int32_t* reason) {
  auto session = std::make_shared<MFXVideoSession>();
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 3;
  const mfxStatus status = session->Init(MFX_IMPL_HARDWARE_ANY, &version);
  if (status == MFX_ERR_NONE) {
    if (reason)
      *reason = ERR_SUCCESS;
    return session;
  }
  LOG_MAIN << kTag << "QsvEnc::Internal::CreateSessionImpl Init session failed: "
           << MfxStatusToString(status);
  if (reason)
    *reason =
        status == MFX_ERR_UNSUPPORTED ? ERR_UNSUPPORTED_FEATURE : ERR_FAILED_CREATE_MAIN_SESSION;
  return nullptr;
}

std::shared_ptr<MFXVideoSession> QsvEnc::Internal::CreateSession() {
  if (!main_)
    return nullptr;
  auto session = CreateSessionImpl(nullptr);
  if (!session)
    return nullptr;
  platform::MutexLock lock(&join_mutex_);
  const mfxStatus status = main_->JoinSession(*session);
  if (status != MFX_ERR_NONE) {
    LOG_MAIN << kTag << "QsvEnc::Internal::CreateSession Join session failed: "
             << MfxStatusToString(status);
    return nullptr;
  }
  return session;
}

void QsvEnc::Internal::ReleaseSession(const std::shared_ptr<MFXVideoSession>& session) {
  if (!session)
    return;
  platform::MutexLock lock(&join_mutex_);
  session->DisjoinSession();
}

std::shared_ptr<SysMemFrameAllocator> QsvEnc::Internal::CreateFrameAllocator() {
  auto allocator = std::make_shared<SysMemFrameAllocator>();
  const mfxStatus status = allocator->Init(nullptr);
  if (status != MFX_ERR_NONE) {
    LOG_MAIN << kTag << "QsvEnc::Internal::CreateFrameAllocator Init allocator failed: "
             << MfxStatusToString(status);
    return nullptr;
  }
  return allocator;
}

// ---- the check ----------------------------------------------------------------

bool QsvEnc::IsSupported(int32_t* reason) {
  QsvState& s = State();
  bool answer = false;
  {
    platform::MutexLock lock(&s.mutex);
    if (!s.answer) {
      bool usable = false;
      {
        D3D11Common device;
        int32_t device_reason = ERR_UNKNOWN;
        const bool opened = device.Create("Intel", &device_reason);
        s.last_reason = device_reason;
        if (opened) {
          int32_t session_reason = ERR_UNKNOWN;
          Internal probe(&session_reason);
          s.last_reason = session_reason;
          usable = probe.valid();
        }
      }
      s.answer = usable;
    }
    answer = *s.answer;
  }
  if (reason)
    *reason = s.last_reason.load();
  return answer;
}

void ResetQsvEncCheckForTesting() {
  QsvState& s = State();
  platform::MutexLock lock(&s.mutex);
  s.answer.reset();
  s.last_reason = ERR_SUCCESS;
  delete s.internal;
  s.internal = nullptr;
  delete s.va;
  s.va = nullptr;
}

// ---- the session ----------------------------------------------------------------

QsvEnc::QsvEnc() = default;

QsvEnc::~QsvEnc() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Close();
}

QsvConfig QsvEnc::config() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_;
}

uint32_t QsvEnc::frame_counter() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frame_counter_;
}

void QsvEnc::Close() {
  if (!session_)
    return;
  // The encoder first, then the session that holds the allocator, then the
  // allocator and the surfaces in its memory.
  encoder_.reset();
  Internal::Instance().ReleaseSession(session_);
  session_.reset();
  surfaces_.clear();
  if (allocator_ && response_.mids)
    allocator_->Free(&response_);
  response_ = mfxFrameAllocResponse{};
  allocator_.reset();
  ext_buffers_.clear();
  frame_counter_ = 0;
}

void QsvEnc::FillParams(mfxVideoParam* params) {
  std::memset(params, 0, sizeof(*params));
  params->AsyncDepth = 1;
  params->IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  mfxInfoMFX& mfx = params->mfx;
  const bool hevc = config_.codec == 2;
  mfx.CodecId = hevc ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
  if (hevc)
    mfx.CodecProfile = config_.ten_bit ? MFX_PROFILE_HEVC_MAIN10 : MFX_PROFILE_HEVC_MAIN;
  mfx.LowPower = hevc ? MFX_CODINGOPTION_OFF : MFX_CODINGOPTION_ON;
  mfx.TargetUsage = 4;
  mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  SetRate(&mfx, config_.bitrate);
  mfx.NumSlice = 0;
  mfx.NumRefFrame = 0;
  mfx.EncodedOrder = 0;
  mfx.GopPicSize = 0;
  // A live stream: no B-frames, so each output belongs to its input.
  mfx.GopRefDist = 1;
  mfx.IdrInterval = 0;
  mfx.FrameInfo.FrameRateExtN = config_.frame_rate;
  mfx.FrameInfo.FrameRateExtD = 1;
  mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
  mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  mfx.FrameInfo.CropX = 0;
  mfx.FrameInfo.CropY = 0;
  mfx.FrameInfo.CropW = static_cast<mfxU16>(config_.width);
  mfx.FrameInfo.CropH = static_cast<mfxU16>(config_.height);
  mfx.FrameInfo.Width = Align16(config_.width);
  mfx.FrameInfo.Height = Align16(config_.height);

  ext_buffers_.clear();
  coding_option_ = mfxExtCodingOption{};
  coding_option2_ = mfxExtCodingOption2{};
  coding_option3_ = mfxExtCodingOption3{};
  hevc_param_ = mfxExtHEVCParam{};
  coding_option_.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
  coding_option_.Header.BufferSz = sizeof(coding_option_);
  // With HRD conformance on, the runtime answers a bitrate change (Reset) by
  // starting a new sequence with a key frame; the rate controller moves the
  // target several times a second, so a rate change must stay a rate change.
  coding_option_.NalHrdConformance = MFX_CODINGOPTION_OFF;
  if (hevc) {
    coding_option_.AUDelimiter = MFX_CODINGOPTION_OFF;
    coding_option_.PicTimingSEI = MFX_CODINGOPTION_OFF;
    coding_option_.VuiNalHrdParameters = MFX_CODINGOPTION_OFF;
    coding_option_.EndOfStream = 0;
  }
  ext_buffers_.push_back(&coding_option_.Header);
  if (hevc) {
    coding_option2_.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
    coding_option2_.Header.BufferSz = sizeof(coding_option2_);
    coding_option2_.RepeatPPS = MFX_CODINGOPTION_OFF;
    ext_buffers_.push_back(&coding_option2_.Header);
  }
  coding_option3_.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
  coding_option3_.Header.BufferSz = sizeof(coding_option3_);
  coding_option3_.ExtBrcAdaptiveLTR = MFX_CODINGOPTION_ON;
  ext_buffers_.push_back(&coding_option3_.Header);
  if (hevc && (config_.width % 16 == 8 || config_.height % 16 == 8)) {
    hevc_param_.Header.BufferId = MFX_EXTBUFF_HEVC_PARAM;
    hevc_param_.Header.BufferSz = sizeof(hevc_param_);
    hevc_param_.PicWidthInLumaSamples = static_cast<mfxU16>(config_.width);
    hevc_param_.PicHeightInLumaSamples = static_cast<mfxU16>(config_.height);
    ext_buffers_.push_back(&hevc_param_.Header);
  }
  params->ExtParam = ext_buffers_.data();
  params->NumExtParam = static_cast<mfxU16>(ext_buffers_.size());
}

bool QsvEnc::Create(const QsvConfig& config) {
  if (!IsSupported(nullptr))
    return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Close();
  config_ = config;
  const bool created = Guarded("QsvEnc::Create", [&] { return CreateImpl(); });
  if (!created)
    Close();
  return created;
}

bool QsvEnc::CreateImpl() {
  if (config_.width == 0 || config_.height == 0 || config_.width > 0xFFF0 ||
      config_.height > 0xFFF0 || config_.frame_rate == 0)
    throw std::runtime_error("Invalid Config");
  session_ = Internal::Instance().CreateSession();
  if (!session_)
    throw std::runtime_error("Create Session");
  // This platform's runtime works through the GPU's VA display.
  void* display = VaDisplay();
  if (!display || session_->SetHandle(MFX_HANDLE_VA_DISPLAY, display) != MFX_ERR_NONE)
    throw std::runtime_error("SetHandle");
  allocator_ = Internal::CreateFrameAllocator();
  if (!allocator_)
    throw std::runtime_error("Create FrameAllocator");
  if (session_->SetFrameAllocator(allocator_->allocator()) != MFX_ERR_NONE)
    throw std::runtime_error("SetFrameAllocator");
  encoder_ = std::make_shared<MFXVideoENCODE>(*session_);
  mfxVideoParam params;
  FillParams(&params);
  mfxStatus status = encoder_->Init(&params);
  if (status != MFX_ERR_NONE && status != MFX_WRN_PARTIAL_ACCELERATION &&
      status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM)
    throw Error("Encoder Init failed: ", status);
  mfxFrameAllocRequest request{};
  status = encoder_->QueryIOSurf(&params, &request);
  if (status < MFX_ERR_NONE)
    throw Error("QueryIOSurf failed: ", status);
  request.NumFrameMin = request.NumFrameSuggested;
  request.Type |= MFX_MEMTYPE_SYSTEM_MEMORY;
  if (allocator_->Alloc(&request, &response_) != MFX_ERR_NONE || response_.NumFrameActual == 0)
    throw std::runtime_error("FrameAllocator Alloc");
  surfaces_.assign(response_.NumFrameActual, mfxFrameSurface1{});
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    surfaces_[i].Info = params.mfx.FrameInfo;
    if (allocator_->Lock(response_.mids[i], &surfaces_[i].Data) != MFX_ERR_NONE)
      throw std::runtime_error("FrameAllocator Lock");
  }
  return true;
}

mfxU16 QsvEnc::FindFreeSurface() const {
  for (size_t i = 0; i < surfaces_.size(); ++i)
    if (surfaces_[i].Data.Locked == 0)
      return static_cast<mfxU16>(i);
  return kNoSurface;
}

bool QsvEnc::Encode(const rtc::I420Buffer& frame,
                    std::vector<uint8_t>* output,
                    webrtc::EncodeResult* result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Guarded("QsvEnc::Encode", [&] {
    if (!encoder_)
      throw std::runtime_error("Invalid Encode");
    if (!allocator_)
      throw std::runtime_error("Invalid FrameAllocator");
    if (!session_)
      throw std::runtime_error("Invalid Session");
    mfxU16 index = FindFreeSurface();
    for (int wait = 0; index == kNoSurface; ++wait) {
      if (wait == kQsvSurfaceWaits)
        throw std::runtime_error("Get Free Surface");
      HwSleepMs(10);
      index = FindFreeSurface();
    }
    mfxFrameSurface1& surface = surfaces_[index];
    surface.Data.FrameOrder = frame_counter_;
    const mfxFrameInfo& info = surface.Info;
    const int width = info.CropW && info.CropH ? info.CropW : info.Width;
    const int height = info.CropW && info.CropH ? info.CropH : info.Height;
    if (frame.width() < width || frame.height() < height) {
      result->status = REASON::INVALID_BUFFER_SIZE;
      throw std::runtime_error("Invalid Buffer Size. Config(" + std::to_string(width) + "x" +
                               std::to_string(height) + ") > Buffer(" +
                               std::to_string(frame.width()) + "x" +
                               std::to_string(frame.height()) + ")");
    }
    if (allocator_->Lock(nullptr, &surface.Data) != MFX_ERR_NONE)
      throw std::runtime_error("FrameAllcator Encode Lock");
    const int converted =
        libyuv::I420ToNV12(frame.DataY(), frame.StrideY(), frame.DataU(), frame.StrideU(),
                           frame.DataV(), frame.StrideV(), surface.Data.Y, surface.Data.Pitch,
                           surface.Data.UV, surface.Data.Pitch, width, height);
    if (allocator_->Unlock(nullptr, &surface.Data) != MFX_ERR_NONE)
      throw std::runtime_error("FrameAllcator Encode Unlock");
    if (converted != 0)
      throw std::runtime_error("I420ToNV12");

    mfxVideoParam current{};
    mfxStatus status = encoder_->GetVideoParam(&current);
    if (status != MFX_ERR_NONE)
      throw std::runtime_error("GetVideoParam");
    uint32_t needed = OutputSize(current);
    if (output->size() < needed)
      output->assign(needed, 0);
    mfxBitstream bitstream{};
    bitstream.Data = output->data();
    bitstream.MaxLength = static_cast<mfxU32>(output->size());

    mfxEncodeCtrl control{};
    const bool key = force_idr.exchange(false) ||
                     (config_.frame_rate && frame_counter_ % config_.frame_rate == 0);
    if (key)
      control.FrameType = kIdrFrameType;
    mfxSyncPoint sync = nullptr;
    int busy = 0;
    int grown = 0;
    for (;;) {
      status = encoder_->EncodeFrameAsync(&control, &surface, &bitstream, &sync);
      if (status == MFX_ERR_NONE || status == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM ||
          status == MFX_ERR_MORE_DATA)
        break;
      if (status == MFX_WRN_DEVICE_BUSY && ++busy <= kQsvBusyRetries) {
        HwSleepMs(1);
        continue;
      }
      if (status == MFX_ERR_NOT_ENOUGH_BUFFER && ++grown <= kQsvBufferRetries) {
        if (encoder_->GetVideoParam(&current) != MFX_ERR_NONE)
          throw std::runtime_error("GetVideoParam");
        // At least twice as large, whatever the runtime reports.
        needed = std::max<uint32_t>(OutputSize(current), 2 * static_cast<uint32_t>(output->size()));
        std::vector<uint8_t> larger(needed, 0);
        std::memcpy(larger.data(), bitstream.Data + bitstream.DataOffset, bitstream.DataLength);
        *output = std::move(larger);
        bitstream.Data = output->data();
        bitstream.DataOffset = 0;
        bitstream.MaxLength = static_cast<mfxU32>(output->size());
        continue;
      }
      throw Error("EncodeFrameAsync : ", status);
    }
    if (status == MFX_ERR_MORE_DATA) {
      result->size = 0;
      result->status = REASON::NO_OUTPUT;
    } else {
      if (session_->SyncOperation(sync, kQsvSyncTimeoutMs) != MFX_ERR_NONE)
        throw std::runtime_error("SyncOperation");
      result->data = bitstream.Data + bitstream.DataOffset;
      result->size = bitstream.DataLength;
      result->width = static_cast<uint32_t>(width);
      result->height = static_cast<uint32_t>(height);
      // The output's own type: what the runtime made, not what was asked.
      result->frame_type = (bitstream.FrameType & MFX_FRAMETYPE_IDR) ? 1 : 2;
      result->status = REASON::SUCCESS;
    }
    ++frame_counter_;
    return true;
  });
}

uint32_t QsvEnc::GetWidth() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_.width;
}

uint32_t QsvEnc::GetHeight() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return config_.height;
}

bool QsvEnc::Reconfig(uint32_t frame_rate, uint32_t bitrate, bool force) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Guarded("QsvEnc::Reconfig", [&] {
    if (!encoder_)
      return false;
    if (!force && frame_rate == config_.frame_rate && bitrate == config_.bitrate)
      return true;
    config_.frame_rate = frame_rate;
    config_.bitrate = bitrate;
    mfxVideoParam params{};
    mfxStatus status = encoder_->GetVideoParam(&params);
    if (status != MFX_ERR_NONE)
      throw Error("MFXVideoENCODE::GetVideoParam - ", status);
    SetRate(&params.mfx, bitrate);
    params.mfx.FrameInfo.FrameRateExtN = frame_rate;
    params.mfx.FrameInfo.FrameRateExtD = 1;
    // The options of Create again, HRD conformance off among them, so the
    // runtime cannot fall back to its defaults for the reset.
    params.ExtParam = ext_buffers_.data();
    params.NumExtParam = static_cast<mfxU16>(ext_buffers_.size());
    status = encoder_->Reset(&params);
    if (status != MFX_ERR_NONE && status != MFX_WRN_INCOMPATIBLE_VIDEO_PARAM)
      throw Error("MFXVideoENCODE::Reset - ", status);
    return true;
  });
}

bool QsvEnc::Reset(int32_t) {
  return false;
}

bool QsvEnc::Resize(uint32_t width, uint32_t height) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (width == 0 || height == 0 || (width == config_.width && height == config_.height))
    return encoder_ != nullptr;
  const QsvConfig previous = config_;
  QsvConfig resized = config_;
  resized.width = width;
  resized.height = height;
  if (Create(resized))
    return true;
  // Keep encoding at the old size rather than leave a dead session.
  Create(previous);
  return false;
}

}  // namespace vesk
