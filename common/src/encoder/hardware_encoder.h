#pragma once

// The base of the agent's hardware H.264 encoders (NVENC, Quick Sync): one
// context with its own hardware session per simulcast stream, rates turned
// into session reconfigurations, the encode size chosen from a bitrate
// ladder when resizing is allowed, the key-frame decisions, and the encode
// loop and frame delivery both encoders share. Everything runs on the
// stream's encoder thread, except SetEnableResize, which comes from the UI
// thread and shares a lock with the resolution choice.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/src/encoder/encoder_base.h"
#include "common/src/encoder/h264_bitstream.h"
#include "platform/base/mutex.h"
#include "rtc/base/location.h"
#include "rtc/pc/video_encoder.h"

namespace webrtc {

// One rung of a resolution ladder.
struct ResolutionStep {
  static constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t min_bitrate = 0;
  uint32_t max_bitrate = 0;
  uint32_t upper_bitrate = 0;  // max + (max - min) / 2, or unbounded
  uint32_t frame_rate = 0;     // 30 or 60

  bool empty() const { return width == 0 && height == 0 && frame_rate == 0; }
  // Whether `bps` lies in (min, upper].
  bool Holds(uint32_t bps) const { return min_bitrate < bps && bps <= upper_bitrate; }
  // "{ 30fps, 1280,  720,  1500000,  3000000,  3750000 }"; "-" for unbounded.
  std::string ToString() const;
};

class HardwareEncoder : public rtc::VideoEncoder {
 public:
  // One simulcast stream. Held through shared references so that an encode
  // pass keeps one alive while the list is rebuilt.
  struct Context {
    int32_t index = -1;
    std::shared_ptr<EncoderBase> session;
    std::shared_ptr<rtc::I420Buffer> scaled;
    // Settings, read by CreateSession.
    int32_t width = 0;
    int32_t height = 0;
    uint32_t frame_rate = 0;
    uint32_t target_bitrate = 0;  // bits per second
    int32_t key_frame_interval = 0;
    bool frame_dropping = false;
    bool sending = false;
    bool key_frame_request = false;
    int32_t simulcast_index = 0;
    int32_t temporal_layers = 1;
    // Slice QP of the last encoded frame.
    int32_t qp = 0;
    rtc::EncodedImage image;
    // The last size the session refused; not asked again until the wanted
    // size changes (a refusal costs a whole new session on some runtimes).
    uint32_t refused_width = 0;
    uint32_t refused_height = 0;
  };

  // The size a hardware session is given for a picture of `size` pixels in
  // one direction: 4:2:0 cannot code an odd size, so an odd one loses its
  // last row or column (the encode takes the picture's top-left part).
  static uint32_t SessionSize(uint32_t size) { return size > 2 ? size & ~1u : 2; }

  explicit HardwareEncoder(bool enable_resize = true);
  ~HardwareEncoder() override;

  // The implementation name ("nvenc_h264", "qsv_h264").
  virtual const char* Name() const = 0;
  virtual void BuildResolutionTables(uint32_t frame_width, uint32_t frame_height);
  // A session for the context's settings; null when it cannot be made.
  virtual std::shared_ptr<EncoderBase> CreateSession(const Context& settings) = 0;

  // Bad settings: -4 and the encoder marks itself failed; no session: -1.
  int32_t InitEncode(const rtc::VideoCodec* codec_settings, const Settings& settings) override;
  using rtc::VideoEncoder::InitEncode;
  int32_t RegisterEncodeCompleteCallback(rtc::EncodedImageCallback* callback) override;
  // The shared encode loop; failures are thrown as EncoderException.
  int32_t Encode(const rtc::VideoFrame& frame,
                 const std::vector<rtc::VideoFrameType>* frame_types) override {
    return EncodeStreams(frame, frame_types);
  }
  // The adapter applies rates through ApplyRates; this ignores its answer.
  void SetRates(const rtc::RateControlParameters& parameters) override { ApplyRates(parameters); }
  // The packet-loss rule: at most one key frame request per second, and only
  // with use force IDR on.
  void OnPacketLossRateUpdate(float packet_loss_rate) override;
  EncoderInfo GetEncoderInfo() const override;

  // Switches automatic resizing on or off and forgets the current rung.
  virtual void SetEnableResize(bool enable);
  // Whether packet loss forces IDR frames; survives stream clearing.
  virtual void SetUseForceIdr(bool use);
  // False when the encoder cannot go on with these rates (a frame rate below
  // 1, or a session that refused them); the adapter then drops the encoder.
  virtual bool ApplyRates(const rtc::RateControlParameters& parameters);

  int32_t InitStreams(const rtc::VideoCodec* codec_settings,
                      int32_t key_frame_interval,
                      bool frame_dropping);
  // Drops every context and the ladders; the resize and force-IDR switches
  // keep their values.
  void ClearStreams();
  bool AdjustResolution(uint32_t frame_width, uint32_t frame_height, Context* context);
  bool NeedKeyFrame(Context* context,
                    const std::vector<rtc::VideoFrameType>* frame_types,
                    bool forced);
  // The buffer to encode: the input, or the context's copy scaled to the
  // session's size.
  std::shared_ptr<rtc::I420Buffer> ScaleToSession(Context* context,
                                                  const std::shared_ptr<rtc::I420Buffer>& buffer);

  // For tests and the resolution log.
  const std::vector<std::shared_ptr<Context>>& contexts() const { return contexts_; }
  ResolutionStep current_step() const;
  std::vector<ResolutionStep> ladder(uint32_t frame_rate) const;
  bool key_frame_requested() const { return key_frame_requested_.load(); }
  bool use_force_idr() const { return use_force_idr_.load(); }

 protected:
  // What one stream's session produced for delivery.
  struct StreamOutput {
    std::vector<std::pair<const uint8_t*, size_t>> parts;
    uint32_t width = 0;
    uint32_t height = 0;
    bool key = false;
  };

  // The encode loop both encoders share: checks, per stream the resolution,
  // the key-frame decision and the scaling, then EncodeOnSession and the
  // delivery of what it produced. Throws EncoderException.
  int32_t EncodeStreams(const rtc::VideoFrame& frame,
                        const std::vector<rtc::VideoFrameType>* frame_types);
  // Encodes `input` on the context's session; true with `out` filled when
  // there is a frame to deliver. Throws EncoderException for failures.
  virtual bool EncodeOnSession(Context& context,
                               size_t position,
                               const rtc::I420Buffer& input,
                               uint32_t rtp_timestamp,
                               StreamOutput* out) = 0;
  // Clears this encoder's process-wide usable flag.
  virtual void MarkUnusable() = 0;
  virtual const char* HistogramName() const = 0;
  virtual const char* NativeBufferText() const = 0;
  virtual int PacketizationMode() const = 0;
  // The location every exception of the encode step carries.
  virtual rtc::Location EncodeLocation() const = 0;

  // Clears the usable flag and records the failure event once per Release.
  void MarkFailed();
  [[noreturn]] void Throw(const std::string& message) const;
  // Clears the report flags (the encoders' Release).
  void ResetReports() { init_reported_ = failure_reported_ = false; }

  rtc::EncodedImageCallback* callback_ = nullptr;
  rtc::VideoCodec codec_;

 private:
  void Deliver(Context& context, const rtc::VideoFrame& frame, const StreamOutput& out);

  std::vector<std::shared_ptr<Context>> contexts_;
  std::atomic<bool> key_frame_requested_{false};
  std::atomic<bool> use_force_idr_{false};
  uint32_t last_packet_loss_ms_ = 0;
  bool init_reported_ = false;
  bool failure_reported_ = false;
  vesk::H264BitstreamParser parser_;

  // The resize switch, the current rung and the ladders.
  mutable vesk::platform::Mutex resolution_mutex_;
  bool enable_resize_ RTC_GUARDED_BY(resolution_mutex_);
  ResolutionStep current_step_ RTC_GUARDED_BY(resolution_mutex_);
  std::vector<ResolutionStep> ladder30_ RTC_GUARDED_BY(resolution_mutex_);
  std::vector<ResolutionStep> ladder60_ RTC_GUARDED_BY(resolution_mutex_);
};

}  // namespace webrtc

namespace vesk {

// Encoder family of an implementation name: 0 libvpx, 1 OpenH264, 2 NVENC,
// 3 Quick Sync; -1 for any other name (exact, case-sensitive comparison).
int ImplementationEncoderType(const std::string& implementation_name);
// Codec of an implementation name: 0 VP8, 1 H.264, 2 H.265; -1 otherwise.
int ImplementationCodecType(const std::string& implementation_name);

}  // namespace vesk

namespace webrtc {
using vesk::ImplementationCodecType;
using vesk::ImplementationEncoderType;
}  // namespace webrtc
