#pragma once

// The video encoder and decoder factories every peer connection of a
// Conductor is given. The encoder factory hands out an EncoderAdapter per
// stream, which chooses NVENC, Quick Sync or a software encoder; the decoder
// factory only narrows the built-in decoder list.

#include <memory>
#include <vector>

#include "common/src/encoder/encoder_switches.h"
#include "rtc/pc/video_encoder.h"

namespace webrtc {

// The Conductor's view of the encoders built for its streams. Called on the
// stream's encoder thread.
class ExternalEncoderObserver {
 public:
  // Every encoder an adapter builds; the observer may keep a reference.
  virtual void OnEncoderCreated(std::shared_ptr<rtc::VideoEncoder> encoder) = 0;
  // The packet-loss rate (0..1) the encoder was told.
  virtual void OnPacketLossRateUpdate(float rate) = 0;

 protected:
  virtual ~ExternalEncoderObserver() = default;
};

class ExternalEncoderFactory : public rtc::VideoEncoderFactory {
 public:
  // `observer` is not owned and may be null; it must outlive every adapter
  // this factory makes (the peer connection ends its streams in Close).
  ExternalEncoderFactory(std::shared_ptr<rtc::VideoEncoderFactory> builtin,
                         EncoderSwitches switches,
                         ExternalEncoderObserver* observer);

  // The built-in formats in their order without "VP9" (exact name); with
  // H.265 enabled, followed by the extra formats.
  std::vector<rtc::SdpVideoFormat> GetSupportedFormats() const override;
  // Always an EncoderAdapter, even one that ends up without an encoder.
  std::unique_ptr<rtc::VideoEncoder> CreateVideoEncoder(const rtc::SdpVideoFormat& format) override;

  const EncoderSwitches& switches() const { return switches_; }

 private:
  std::shared_ptr<rtc::VideoEncoderFactory> builtin_;
  EncoderSwitches switches_;
  ExternalEncoderObserver* observer_;
};

class ExternalDecoderFactory : public rtc::VideoDecoderFactory {
 public:
  ExternalDecoderFactory(std::shared_ptr<rtc::VideoDecoderFactory> builtin, bool h265_decoding);

  std::vector<rtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<rtc::VideoDecoder> CreateVideoDecoder(const rtc::SdpVideoFormat& format) override;
  std::unique_ptr<rtc::VideoDecoder> LegacyCreateVideoDecoder(
      const rtc::SdpVideoFormat& format,
      const std::string& receive_id) override;

 private:
  std::shared_ptr<rtc::VideoDecoderFactory> builtin_;
  bool h265_enabled_;
};

// The process-wide list of extra formats offered with H.265 enabled. Nothing
// fills it yet, so it is empty.
const std::vector<rtc::SdpVideoFormat>& ExtraVideoFormats();

}  // namespace webrtc

namespace vesk {
using webrtc::ExternalDecoderFactory;
using webrtc::ExternalEncoderFactory;
using webrtc::ExternalEncoderObserver;
}  // namespace vesk
