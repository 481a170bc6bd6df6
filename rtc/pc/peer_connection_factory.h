#pragma once

// The factory over the engine: it checks the engine's elements once, and makes
// peer connections, sources and tracks for one signaling thread.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/pc/peer_connection_interface.h"

namespace rtc {

class PeerConnectionFactoryImpl : public PeerConnectionFactory {
 public:
  PeerConnectionFactoryImpl(Thread* thread,
                            std::shared_ptr<AudioDeviceModule> audio_device_module,
                            std::shared_ptr<VideoEncoderFactory> encoders,
                            std::shared_ptr<VideoDecoderFactory> decoders,
                            Options options)
      : thread_(thread),
        audio_device_module_(std::move(audio_device_module)),
        encoders_(std::move(encoders)),
        decoders_(std::move(decoders)),
        options_(std::move(options)) {}
  ~PeerConnectionFactoryImpl() override {
    if (audio_device_module_)
      audio_device_module_->Terminate();
  }

  std::shared_ptr<PeerConnection> CreatePeerConnection(const RTCConfiguration& config,
                                                       PeerConnectionObserver* observer,
                                                       RTCError* error) override;

  std::shared_ptr<AudioSource> CreateAudioSource(const AudioOptions& options) override;
  std::shared_ptr<AudioTrack> CreateAudioTrack(const std::string& id,
                                               std::shared_ptr<AudioSource> source) override;
  std::shared_ptr<VideoTrack> CreateVideoTrack(const std::string& id,
                                               std::shared_ptr<VideoTrackSource> source) override;

  RtpCapabilities GetRtpSenderCapabilities(MediaType kind) const override;
  Thread* signaling_thread() const override { return thread_; }

 private:
  // Encoder formats the decoder factory lists too, in encoder order; only
  // codecs we can put on the wire.
  std::vector<SdpVideoFormat> VideoFormats() const;

  Thread* thread_;
  const std::shared_ptr<AudioDeviceModule> audio_device_module_;
  std::shared_ptr<VideoEncoderFactory> encoders_;
  std::shared_ptr<VideoDecoderFactory> decoders_;
  Options options_;
};

}  // namespace rtc
