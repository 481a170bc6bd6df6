// On a machine with an NVIDIA or Intel GPU and its driver, the encoders
// encode on the real device; elsewhere each case is skipped. Run by hand on
// such a machine (ctest -L hardware).

#include <gtest/gtest.h>

#include "agent/media/main_log_capture.h"
#include "common/src/encoder/fakes/encoder_test_support.h"
#include "common/src/encoder/h264_bitstream.h"
#include "common/src/encoder/nv_encoder_h264.h"
#include "common/src/encoder/nvenc.h"
#include "common/src/encoder/qsv_enc.h"
#include "common/src/encoder/qsv_encoder_h264.h"

namespace vesk {
namespace {

rtc::VideoCodec Codec() {
  rtc::VideoCodec codec;
  codec.codecType = rtc::kVideoCodecH264;
  codec.width = 1280;
  codec.height = 720;
  codec.startBitrate = 3000;
  codec.maxBitrate = 8000;
  codec.maxFramerate = 60;
  codec.qpMax = 51;
  codec.H264()->keyFrameInterval = 3000;
  return codec;
}

// Thirty moving frames: a key frame first, every frame delivered, and a
// forced key frame where asked.
void EncodeThirtyFrames(webrtc::HardwareEncoder& encoder) {
  fake::RecordingCallback callback;
  encoder.RegisterEncodeCompleteCallback(&callback);
  const rtc::VideoCodec codec = Codec();
  const rtc::VideoEncoder::Settings settings(rtc::VideoEncoder::Capabilities(false), 1, 1200);
  ASSERT_EQ(encoder.InitEncode(&codec, settings), 0);
  std::vector<rtc::VideoFrameType> key = {rtc::VideoFrameType::kVideoFrameKey};
  for (uint32_t n = 0; n < 30; ++n) {
    rtc::VideoFrame frame(fake::Picture(1280, 720, static_cast<uint8_t>(n * 8)), n * 1500,
                          n * 16666);
    ASSERT_EQ(encoder.Encode(frame, n == 20 ? &key : nullptr), 0) << n;
  }
  ASSERT_EQ(callback.keys.size(), 30u);
  EXPECT_TRUE(callback.keys[0]);
  EXPECT_TRUE(callback.keys[20]);
  EXPECT_FALSE(callback.keys[10]);
  EXPECT_EQ(callback.sizes[0], (std::pair<uint32_t, uint32_t>{1280, 720}));
}

TEST(HardwareDeviceTest, NvencEncodes) {
  test::MainLogCapture log;
  if (!NvEnc::IsSupported(nullptr))
    GTEST_SKIP() << "no NVENC here";
  webrtc::NvEncoderH264 encoder(rtc::SdpVideoFormat("H264"), false, kDxgiFormatR8G8B8A8);
  EncodeThirtyFrames(encoder);
}

TEST(HardwareDeviceTest, QuickSyncEncodes) {
  test::MainLogCapture log;
  if (!QsvEnc::IsSupported(nullptr))
    GTEST_SKIP() << "no Quick Sync here";
  webrtc::QsvEncoderH264 encoder(rtc::SdpVideoFormat("H264", {{"packetization-mode", "1"}}), false);
  EncodeThirtyFrames(encoder);
}

}  // namespace
}  // namespace vesk
