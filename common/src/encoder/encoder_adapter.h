#pragma once

// The video encoder WebRTC gets for every stream: it chooses and owns the
// real encoder (NVENC, then Quick Sync when hardware encoding is wanted and
// usable, else OpenH264 for H.264 and libvpx for VP8), falls back from
// hardware to software when a hardware encoder fails to initialise, and tells
// the Conductor about every encoder it builds. Every operation runs on the
// stream's encoder thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/src/encoder/encoder_switches.h"
#include "rtc/pc/video_encoder.h"

namespace webrtc {

class ExternalEncoderObserver;

class EncoderAdapter : public rtc::VideoEncoder {
 public:
  EncoderAdapter(std::shared_ptr<rtc::VideoEncoderFactory> builtin,
                 rtc::SdpVideoFormat format,
                 EncoderSwitches switches,
                 ExternalEncoderObserver* observer);
  ~EncoderAdapter() override;

  void SetFecControllerOverride(rtc::FecControllerOverride* fec_controller_override) override;
  int32_t InitEncode(const rtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t InitEncode(const rtc::VideoCodec* codec_settings,
                     int32_t number_of_cores,
                     size_t max_payload_size) override;
  int32_t RegisterEncodeCompleteCallback(rtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const rtc::VideoFrame& frame,
                 const std::vector<rtc::VideoFrameType>* frame_types) override;
  void SetRates(const rtc::RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packet_loss_rate) override;
  void OnRttUpdate(int64_t rtt_ms) override;
  void OnLossNotification(const LossNotification& loss_notification) override;
  EncoderInfo GetEncoderInfo() const override;

  // Still trying hardware encoders.
  bool hardware_wanted() const { return switches_.hardware_wanted; }
  bool has_encoder() const { return encoder_ != nullptr; }

 private:
  enum class Kind { kNone, kNvenc, kQsv, kSoftware };

  void CreateEncoder(bool recreate);
  int32_t InitEncodeImpl(const rtc::VideoCodec* codec_settings, const Settings& settings);
  // The encoder's implementation name, or the format's name without one.
  std::string EncoderName() const;
  // Hands the callback and the FEC controller WebRTC gave to a new encoder.
  void AttachEncoder();
  // A hardware encoder failed mid-stream: the next encoder (the other
  // hardware path or software) is built, initialised with the stream's
  // settings and rates, and encodes `frame` as a key frame.
  int32_t FallBackAndEncode(const rtc::VideoFrame& frame,
                            const std::vector<rtc::VideoFrameType>* frame_types);

  std::shared_ptr<rtc::VideoEncoder> encoder_;
  Kind kind_ = Kind::kNone;
  std::shared_ptr<rtc::VideoEncoderFactory> builtin_;
  rtc::SdpVideoFormat format_;
  EncoderSwitches switches_;
  ExternalEncoderObserver* observer_;
  rtc::EncodedImageCallback* callback_ = nullptr;
  rtc::FecControllerOverride* fec_controller_override_ = nullptr;
  // Hardware paths whose encoder failed to initialise for this adapter, so
  // the fallback never retries them even if their process-wide flag stayed
  // set.
  bool nvenc_failed_ = false;
  bool qsv_failed_ = false;
  // The stream's last settings and rates, for an encoder built mid-stream.
  std::optional<rtc::VideoCodec> codec_;
  std::optional<Settings> settings_;
  std::optional<rtc::RateControlParameters> rates_;
};

}  // namespace webrtc
