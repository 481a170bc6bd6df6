#include "common/src/encoder/hardware_encoder.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/src/encoder/encoder_exception.h"
#include "common/src/encoder/hardware_clock.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/logger.h"
#include "platform/base/mutex.h"

namespace webrtc {

namespace {

constexpr char kTag[] = "[ENCODER] ";
constexpr uint32_t kPacketLossIntervalMs = 1000;

struct Rung {
  uint32_t width;
  uint32_t height;
  uint32_t min30, max30, min60, max60;
};

constexpr uint32_t kUnbounded = ResolutionStep::kUnbounded;
constexpr Rung kRungs[] = {
    {416, 234, 0, 400000, 0, 400000},
    {640, 360, 400000, 700000, 400000, 700000},
    {800, 450, 700000, 1500000, 700000, 1500000},
    {1280, 720, 1500000, 3000000, 1500000, 4500000},
    {1920, 1080, 3000000, 6000000, 4500000, 9000000},
    {2560, 1440, 6000000, 13000000, 9000000, 18000000},
    {3840, 2160, 13000000, kUnbounded, 18000000, kUnbounded},
};

ResolutionStep MakeStep(uint32_t width,
                        uint32_t height,
                        uint32_t min,
                        uint32_t max,
                        uint32_t frame_rate) {
  ResolutionStep step;
  step.width = width;
  step.height = height;
  step.min_bitrate = min;
  step.max_bitrate = max;
  step.upper_bitrate = max == kUnbounded ? kUnbounded : max + (max - min) / 2;
  step.frame_rate = frame_rate;
  return step;
}

// The rung's nominal size adapted to the frame's shape.
std::pair<uint32_t, uint32_t> FitRung(const Rung& rung, uint32_t fw, uint32_t fh) {
  if (fw == 0 || fh == 0)
    return {rung.width, rung.height};
  const double ratio = std::round(static_cast<double>(fw) / fh * 10) / 10;
  if (ratio == 1.8)
    return {rung.width, rung.height};
  if (ratio == 2.0) {
    const uint32_t h = rung.height + (rung.height & 1);
    return {2 * h, h};
  }
  const double scale =
      std::min(static_cast<double>(rung.width) / fw, static_cast<double>(rung.height) / fh);
  const auto w = static_cast<uint32_t>(fw * scale) & ~1u;
  const auto h = static_cast<uint32_t>(fh * scale) & ~1u;
  return {w, h};
}

// From the largest rung down, the first that holds `bps`; null when none.
const ResolutionStep* Search(const std::vector<ResolutionStep>& ladder, uint32_t bps) {
  for (auto it = ladder.rbegin(); it != ladder.rend(); ++it)
    if (it->Holds(bps))
      return &*it;
  return nullptr;
}

bool Usable(const HardwareEncoder::Context* context) {
  return context && context->index >= 0 && context->session;
}

}  // namespace

std::string ResolutionStep::ToString() const {
  auto rate = [](uint32_t bps) {
    char text[16];
    if (bps == kUnbounded)
      std::snprintf(text, sizeof(text), "%8s", "-");
    else
      std::snprintf(text, sizeof(text), "%8u", bps);
    return std::string(text);
  };
  char size[32];
  std::snprintf(size, sizeof(size), "%4u, %4u", width, height);
  return "{ " + std::to_string(frame_rate) + "fps, " + size + ", " + rate(min_bitrate) + ", " +
         rate(max_bitrate) + ", " + rate(upper_bitrate) + " }";
}

HardwareEncoder::HardwareEncoder(bool enable_resize) : enable_resize_(enable_resize) {
  contexts_.reserve(rtc::kMaxSimulcastStreams);
}

HardwareEncoder::~HardwareEncoder() {
  ClearStreams();
}

void HardwareEncoder::BuildResolutionTables(uint32_t frame_width, uint32_t frame_height) {
  std::vector<ResolutionStep> ladder30;
  std::vector<ResolutionStep> ladder60;
  for (const Rung& rung : kRungs) {
    const auto [w, h] = FitRung(rung, frame_width, frame_height);
    ladder30.push_back(MakeStep(w, h, rung.min30, rung.max30, 30));
    ladder60.push_back(MakeStep(w, h, rung.min60, rung.max60, 60));
  }
  vesk::platform::MutexLock lock(&resolution_mutex_);
  ladder30_ = std::move(ladder30);
  ladder60_ = std::move(ladder60);
}

ResolutionStep HardwareEncoder::current_step() const {
  vesk::platform::MutexLock lock(&resolution_mutex_);
  return current_step_;
}

std::vector<ResolutionStep> HardwareEncoder::ladder(uint32_t frame_rate) const {
  vesk::platform::MutexLock lock(&resolution_mutex_);
  return frame_rate == 60 ? ladder60_ : ladder30_;
}

int32_t HardwareEncoder::InitEncode(const rtc::VideoCodec* codec_settings, const Settings&) {
  Release();
  if (!init_reported_) {
    vesk::RecordEncoderEvent(HistogramName(), 0);
    init_reported_ = true;
  }
  if (!codec_settings || codec_settings->codecType != rtc::kVideoCodecH264 ||
      codec_settings->maxFramerate == 0 || codec_settings->width < 1 ||
      codec_settings->height < 1) {
    MarkFailed();
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  const int32_t result = InitStreams(codec_settings, codec_settings->H264().keyFrameInterval,
                                     codec_settings->H264().frameDroppingOn);
  if (result != 0) {
    MarkFailed();
    return result;
  }
  rtc::SimulcastRateAllocator allocator(codec_);
  const uint32_t start_bps = codec_.startBitrate * 1000;
  SetRates(rtc::RateControlParameters(
      allocator.Allocate(rtc::VideoBitrateAllocationParameters(start_bps, codec_.maxFramerate)),
      static_cast<double>(codec_.maxFramerate)));
  return WEBRTC_VIDEO_CODEC_OK;
}

void HardwareEncoder::MarkFailed() {
  MarkUnusable();
  if (!failure_reported_) {
    vesk::RecordEncoderEvent(HistogramName(), 1);
    failure_reported_ = true;
  }
}

void HardwareEncoder::Throw(const std::string& message) const {
  throw EncoderException(message, EncodeLocation());
}

int32_t HardwareEncoder::RegisterEncodeCompleteCallback(rtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

rtc::VideoEncoder::EncoderInfo HardwareEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.scaling_settings = ScalingSettings::kOff;
  info.implementation_name = Name();
  info.is_hardware_accelerated = true;
  info.has_internal_source = false;
  info.supports_simulcast = true;
  return info;
}

void HardwareEncoder::SetEnableResize(bool enable) {
  vesk::platform::MutexLock lock(&resolution_mutex_);
  enable_resize_ = enable;
  current_step_ = ResolutionStep();
}

void HardwareEncoder::SetUseForceIdr(bool use) {
  use_force_idr_.store(use);
}

void HardwareEncoder::OnPacketLossRateUpdate(float packet_loss_rate) {
  if (!(packet_loss_rate > 0))
    return;
  const uint32_t now = vesk::HwNowMs();
  if (now - last_packet_loss_ms_ > kPacketLossIntervalMs) {
    last_packet_loss_ms_ = now;
    if (use_force_idr_.load())
      key_frame_requested_.store(true);
  }
}

void HardwareEncoder::ClearStreams() {
  contexts_.clear();
  codec_ = rtc::VideoCodec();
  {
    vesk::platform::MutexLock lock(&resolution_mutex_);
    current_step_ = ResolutionStep();
    ladder30_.clear();
    ladder60_.clear();
  }
  key_frame_requested_.store(false);
  last_packet_loss_ms_ = 0;
}

int32_t HardwareEncoder::InitStreams(const rtc::VideoCodec* codec_settings,
                                     int32_t key_frame_interval,
                                     bool frame_dropping) {
  ClearStreams();
  if (!codec_settings)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  codec_ = *codec_settings;
  const int streams = rtc::SimulcastUtility::NumberOfSimulcastStreams(codec_);
  if (codec_.numberOfSimulcastStreams == 0) {
    codec_.simulcastStream[0].width = codec_.width;
    codec_.simulcastStream[0].height = codec_.height;
  }
  std::vector<std::shared_ptr<Context>> contexts;
  for (int i = 0; i < streams; ++i) {
    auto context = std::make_shared<Context>();
    const rtc::SimulcastStream& stream = codec_.simulcastStream[i];
    context->width = stream.width;
    context->height = stream.height;
    context->frame_rate = codec_.maxFramerate;
    context->target_bitrate = codec_.startBitrate * 1000;
    context->key_frame_interval = key_frame_interval;
    context->frame_dropping = frame_dropping;
    context->sending = true;
    context->simulcast_index = i;
    context->temporal_layers = std::min<int32_t>(stream.numberOfTemporalLayers, 1);
    contexts.push_back(std::move(context));
  }
  std::stable_sort(contexts.begin(), contexts.end(),
                   [](const auto& a, const auto& b) { return a->width < b->width; });
  for (size_t k = 0; k < contexts.size(); ++k) {
    Context& context = *contexts[k];
    context.index = static_cast<int32_t>(k);
    context.session = CreateSession(context);
    if (!context.session) {
      ClearStreams();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    const size_t w = static_cast<size_t>(std::max(context.width, 0));
    const size_t h = static_cast<size_t>(std::max(context.height, 0));
    context.image.Allocate(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
    context.image._completeFrame = true;
    context.image._encodedWidth = static_cast<uint32_t>(w);
    context.image._encodedHeight = static_cast<uint32_t>(h);
    context.image.set_size(0);
  }
  contexts_ = std::move(contexts);
  return WEBRTC_VIDEO_CODEC_OK;
}

bool HardwareEncoder::ApplyRates(const rtc::RateControlParameters& parameters) {
  if (parameters.framerate_fps < 1.0)
    return false;
  if (parameters.bitrate.get_sum_bps() == 0) {
    for (auto& context : contexts_)
      context->sending = false;
    return true;
  }
  codec_.maxFramerate = static_cast<uint32_t>(parameters.framerate_fps);
  for (auto& context : contexts_) {
    if (!Usable(context.get())) {
      context->sending = false;
      continue;
    }
    context->frame_rate = codec_.maxFramerate;
    context->target_bitrate =
        parameters.bitrate.GetSpatialLayerSum(static_cast<size_t>(context->simulcast_index));
    if (context->target_bitrate == 0) {
      context->sending = false;
      continue;
    }
    if (!context->sending)
      context->key_frame_request = true;
    context->sending = true;
    if (!context->session->Reconfig(context->frame_rate, context->target_bitrate, false))
      return false;
  }
  return true;
}

bool HardwareEncoder::AdjustResolution(uint32_t fw, uint32_t fh, Context* context) {
  if (!Usable(context))
    return false;
  const uint32_t fps = context->frame_rate;
  const uint32_t bps = context->target_bitrate;
  uint32_t target_w = static_cast<uint32_t>(std::max(context->width, 0));
  uint32_t target_h = static_cast<uint32_t>(std::max(context->height, 0));
  ResolutionStep step;
  bool need_tables = false;
  {
    vesk::platform::MutexLock lock(&resolution_mutex_);
    need_tables = enable_resize_ && contexts_.size() == 1 && current_step_.empty();
  }
  if (need_tables)
    BuildResolutionTables(fw, fh);
  {
    vesk::platform::MutexLock lock(&resolution_mutex_);
    if (enable_resize_ && contexts_.size() == 1) {
      if (!current_step_.empty()) {
        const ResolutionStep* found = nullptr;
        if (current_step_.frame_rate == 30) {
          if (fps >= 45)
            found = Search(ladder60_, bps);
          else if (!current_step_.Holds(bps))
            found = Search(ladder30_, bps);
        } else {
          if (fps <= 40)
            found = Search(ladder30_, bps);
          else if (!current_step_.Holds(bps))
            found = Search(ladder60_, bps);
        }
        if (found)
          current_step_ = *found;
      } else {
        const auto& ladder = fps >= 45 ? ladder60_ : ladder30_;
        for (auto it = ladder.rbegin(); it != ladder.rend(); ++it) {
          if (it->width <= fw && it->height <= fh) {
            current_step_ = *it;
            break;
          }
        }
      }
      step = current_step_;
      if (!step.empty()) {
        target_w = std::min(fw, step.width);
        target_h = std::min(fh, step.height);
      } else {
        target_w = fw;
        target_h = fh;
      }
    }
  }
  target_w = SessionSize(target_w);
  target_h = SessionSize(target_h);
  EncoderBase& session = *context->session;
  if (session.GetWidth() == target_w && session.GetHeight() == target_h) {
    context->refused_width = context->refused_height = 0;
    return true;
  }
  if (context->refused_width == target_w && context->refused_height == target_h)
    return true;  // refused before: encode on at the session's size
  context->scaled.reset();
  if (session.Resize(target_w, target_h)) {
    context->refused_width = context->refused_height = 0;
  } else {
    context->refused_width = target_w;
    context->refused_height = target_h;
  }
  char line[128];
  std::snprintf(line, sizeof(line), "(%d) %2u fps, %8u bps, QP: %2d/%u, Res: %4ux%-5u",
                context->index, fps, bps, context->qp, codec_.qpMax, target_w, target_h);
  LOG_MAIN << kTag << "webrtc::HardwareEncoder::AdjustResolution"
           << " - [" << Name() << "] " << line << (step.empty() ? "" : step.ToString());
  return true;
}

bool HardwareEncoder::NeedKeyFrame(Context* context,
                                   const std::vector<rtc::VideoFrameType>* frame_types,
                                   bool forced) {
  if (!Usable(context))
    return forced;
  bool key = forced || context->key_frame_request;
  if (!key && frame_types) {
    const auto index = static_cast<size_t>(context->simulcast_index);
    key =
        index < frame_types->size() && (*frame_types)[index] == rtc::VideoFrameType::kVideoFrameKey;
  }
  if (key)
    context->key_frame_request = false;
  return key;
}

std::shared_ptr<rtc::I420Buffer> HardwareEncoder::ScaleToSession(
    Context* context,
    const std::shared_ptr<rtc::I420Buffer>& buffer) {
  if (!buffer || !Usable(context))
    return buffer;
  const auto w = static_cast<int>(context->session->GetWidth());
  const auto h = static_cast<int>(context->session->GetHeight());
  if (buffer->width() == w && buffer->height() == h)
    return buffer;
  if (w <= 0 || h <= 0)
    return buffer;
  if (!context->scaled || context->scaled->width() != w || context->scaled->height() != h)
    context->scaled = rtc::I420Buffer::Create(w, h);
  const int extra_w = buffer->width() - w;
  const int extra_h = buffer->height() - h;
  if (extra_w >= 0 && extra_w <= 1 && extra_h >= 0 && extra_h <= 1) {
    // An odd-sized picture on its even session: the top-left part, not a
    // rescale that would blur every pixel for one row or column.
    libyuv::I420Copy(buffer->DataY(), buffer->StrideY(), buffer->DataU(), buffer->StrideU(),
                     buffer->DataV(), buffer->StrideV(), context->scaled->MutableDataY(),
                     context->scaled->StrideY(), context->scaled->MutableDataU(),
                     context->scaled->StrideU(), context->scaled->MutableDataV(),
                     context->scaled->StrideV(), w, h);
  } else {
    context->scaled->ScaleFrom(*buffer);
  }
  return context->scaled;
}

int32_t HardwareEncoder::EncodeStreams(const rtc::VideoFrame& frame,
                                       const std::vector<rtc::VideoFrameType>* frame_types) {
  if (contexts_.empty()) {
    MarkFailed();
    Throw("Invalid Contexts");
  }
  if (!callback_) {
    MarkFailed();
    Throw("Callback function has not been set with RegisterEncodeCompleteCallback()");
  }
  const bool forced = key_frame_requested_.exchange(false);
  // The list may be rebuilt by a fallback inside this pass; keep ours alive.
  const std::vector<std::shared_ptr<Context>> contexts = contexts_;
  for (size_t k = 0; k < contexts.size(); ++k) {
    Context* context = contexts[k].get();
    if (frame_types && context) {
      const auto index = static_cast<size_t>(context->simulcast_index);
      if (index < frame_types->size() && (*frame_types)[index] == rtc::VideoFrameType::kEmptyFrame)
        continue;
    }
    if (!Usable(context) || !context->sending)
      continue;
    AdjustResolution(static_cast<uint32_t>(frame.width()), static_cast<uint32_t>(frame.height()),
                     context);
    if (NeedKeyFrame(context, frame_types, forced))
      context->session->force_idr.exchange(true);
    const std::shared_ptr<rtc::I420Buffer>& buffer = frame.video_frame_buffer();
    if (!buffer)
      Throw(NativeBufferText());
    const std::shared_ptr<rtc::I420Buffer> input = ScaleToSession(context, buffer);
    StreamOutput out;
    if (EncodeOnSession(*context, k, *input, frame.timestamp(), &out))
      Deliver(*context, frame, out);
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

void HardwareEncoder::Deliver(Context& context,
                              const rtc::VideoFrame& frame,
                              const StreamOutput& out) {
  rtc::EncodedImage& image = context.image;
  image._encodedWidth = out.width;
  image._encodedHeight = out.height;
  image.SetTimestamp(frame.timestamp());
  image.capture_time_ms_ = frame.render_time_ms();
  image.content_type_ = codec_.mode;
  image._frameType =
      out.key ? rtc::VideoFrameType::kVideoFrameKey : rtc::VideoFrameType::kVideoFrameDelta;
  image.spatial_index_ = context.simulcast_index;
  size_t total = 0;
  for (const auto& part : out.parts)
    total += part.second;
  if (image.capacity() < total)
    image.Allocate(total);
  image.set_size(0);
  for (const auto& part : out.parts)
    image.Append(part.first, part.second);
  parser_.ParseBitstream(image.data(), image.size());
  if (const auto qp = parser_.GetLastSliceQp()) {
    image.qp_ = *qp;
    context.qp = *qp;
  } else {
    image.qp_ = -1;
  }
  rtc::CodecSpecificInfo info;
  info.codecType = rtc::kVideoCodecH264;
  info.codecSpecific.H264.packetization_mode = PacketizationMode();
  info.codecSpecific.H264.temporal_idx = 0xFF;
  info.codecSpecific.H264.base_layer_sync = false;
  info.codecSpecific.H264.idr_frame = out.key;
  callback_->OnEncodedImage(image, &info);
}

}  // namespace webrtc
