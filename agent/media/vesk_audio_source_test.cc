#include "agent/media/vesk_audio_source.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "agent/media/main_log_capture.h"
#include "capture/common/capture_layout.h"
#include "gtest/gtest.h"

namespace vesk {
namespace {

using capture::AudioRingHeader;
using capture::PacketWaveFormat;

class RecordingSink : public rtc::AudioSinkInterface {
 public:
  void OnData(const int16_t* samples, int rate, size_t channels, size_t frames) override {
    ++calls;
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(frames, 441u);
    last.assign(samples, samples + frames * channels);
    all.insert(all.end(), last.begin(), last.end());
  }
  int calls = 0;
  std::vector<int16_t> last;
  std::vector<int16_t> all;
};

// An audio ring in plain memory, written the way the capture module writes.
class Ring {
 public:
  Ring() : bytes_(capture::kAudioRingSize, 0) {}
  uint8_t* data() { return bytes_.data(); }
  AudioRingHeader* header() { return capture::RingHeader(bytes_.data()); }

  void Packet(uint16_t channels,
              uint32_t rate,
              uint16_t bits,
              int32_t frames,
              const std::vector<uint8_t>& samples,
              int32_t header_length = 26) {
    PacketWaveFormat format{};
    format.format_tag = bits == 32 ? capture::kWaveFormatIeeeFloat : capture::kWaveFormatPcm;
    format.channels = channels;
    format.samples_per_sec = rate;
    format.bits_per_sample = bits;
    format.block_align = static_cast<uint16_t>(channels * bits / 8);
    uint8_t* ring = capture::RingData(bytes_.data());
    uint32_t off = static_cast<uint32_t>(header()->write_offset);
    off = capture::RingWrite(ring, off, &header_length, 4);
    off = capture::RingWrite(ring, off, &frames, 4);
    off = capture::RingWrite(ring, off, &format, sizeof(format));
    off = capture::RingWrite(ring, off, samples.data(), static_cast<uint32_t>(samples.size()));
    header()->write_offset = static_cast<int32_t>(off);
    tick_ += 10;
    header()->write_tick = tick_;
  }
  void SetTick(uint32_t tick) {
    tick_ = tick;
    header()->write_tick = tick;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t tick_ = 5000;
};

std::vector<uint8_t> FloatStereo(int frames, float left, float right, int channels = 2) {
  std::vector<uint8_t> out(static_cast<size_t>(frames) * channels * 4);
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) {
      const float value = c == 0 ? left : c == 1 ? right : 0.9f;
      std::memcpy(&out[(f * channels + c) * 4], &value, 4);
    }
  return out;
}

template <class T>
std::vector<uint8_t> Samples(int frames, T left, T right) {
  std::vector<uint8_t> out(static_cast<size_t>(frames) * 2 * sizeof(T));
  for (int f = 0; f < frames; ++f) {
    std::memcpy(&out[(2 * f) * sizeof(T)], &left, sizeof(T));
    std::memcpy(&out[(2 * f + 1) * sizeof(T)], &right, sizeof(T));
  }
  return out;
}

struct Harness {
  explicit Harness(uint32_t key = 7) {
    info.header_version = capture::kHeaderVersion;
    info.game_key = key;
    source = std::make_unique<VeskAudioSource>(&info);
    source->AddSink(&sink);
    // First look: resynchronises to the writer's position.
    ring.SetTick(4000);
    EXPECT_TRUE(source->ReadRing(ring.data()));
  }
  bool Pass() { return source->ReadRing(ring.data()); }
  capture::CaptureInfo info{};
  Ring ring;
  RecordingSink sink;
  std::unique_ptr<VeskAudioSource> source;
};

TEST(VeskAudioSourceTest, TenMillisecondPacketsBecomeOneChunkEach) {
  Harness h;
  EXPECT_EQ(h.ring.header()->credit, 100);
  h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, -0.5f));
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.sink.calls, 1);
  // Two waiting packets: two chunks in one pass.
  h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, -0.5f));
  h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, -0.5f));
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.sink.calls, 3);
  // Once the converter has settled, left and right stay apart.
  EXPECT_NEAR(h.sink.last[200], 16384, 600);
  EXPECT_NEAR(h.sink.last[201], -16384, 600);
}

TEST(VeskAudioSourceTest, LongerPacketsKeepTheirDuration) {
  Harness h;
  for (int i = 0; i < 10; ++i)
    h.ring.Packet(2, 48000, 32, 960, FloatStereo(960, 0.25f, 0.25f));
  EXPECT_TRUE(h.Pass());
  // 200 ms of audio is 20 chunks of 10 ms (give or take the converter's delay).
  EXPECT_GE(h.sink.calls, 19);
  EXPECT_LE(h.sink.calls, 20);
}

TEST(VeskAudioSourceTest, SampleCodingByFamilyAndChannels) {
  struct Case {
    const char* name;
    uint32_t key;
    uint16_t channels, bits;
    std::vector<uint8_t> samples;
    int16_t left, right;
  } cases[] = {
      {"ts16", 13, 2, 16, Samples<int16_t>(480, 16384, -16384), 16384, -16384},
      {"ts32", 13, 2, 32, Samples<int32_t>(480, 0x40000000, -0x40000000), 16384, -16384},
      {"mrrw16", 31, 2, 16, Samples<int16_t>(480, 8192, 8192), 8192, 8192},
      {"six_channels", 7, 6, 32, FloatStereo(480, 0.5f, 0.25f, 6), 16384, 8192},
      {"full_scale", 7, 2, 32, FloatStereo(480, 1.0f, -1.0f), 32767, -32768},
      {"mono", 7, 1, 16, std::vector<uint8_t>(480 * 2, 0x20), 0x2020, 0x2020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.key);
    for (int i = 0; i < 4; ++i)
      h.ring.Packet(c.channels, 48000, c.bits, 480, c.samples);
    EXPECT_TRUE(h.Pass());
    ASSERT_GE(h.sink.calls, 3);
    EXPECT_NEAR(h.sink.last[400], c.left, 400);
    EXPECT_NEAR(h.sink.last[401], c.right, 400);
  }
}

TEST(VeskAudioSourceTest, StaleWriterIsSkippedToItsEnd) {
  Harness h;
  h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, 0.5f));
  h.ring.SetTick(h.ring.header()->write_tick + 600);  // silent for 600 ms
  h.ring.header()->credit = 3;
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.sink.calls, 0);
  EXPECT_EQ(h.ring.header()->credit, 100);
  h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, 0.5f));
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.sink.calls, 1);
}

// Credit counts packets; with large packets it is cut so that what the
// writer may add stays within half the ring, also after a resynchronisation.
TEST(VeskAudioSourceTest, CreditOfLargePacketsStaysWithinHalfTheRing) {
  Harness h;
  // The grant follows the size of the packet read before: 26 + 15360 bytes.
  for (int i = 0; i < 2; ++i) {
    h.ring.Packet(8, 48000, 32, 480, FloatStereo(480, 0.5f, 0.5f, 8));
    EXPECT_TRUE(h.Pass());
  }
  const int32_t grant = (capture::kAudioRingDataSize / 2) / (26 + 15360);
  EXPECT_EQ(h.ring.header()->credit, grant);
  h.ring.SetTick(h.ring.header()->write_tick + 600);
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.ring.header()->credit, grant);
}

TEST(VeskAudioSourceTest, PacketsWrapAroundTheRingEnd) {
  Harness h;
  // Start 10 bytes before the end, so the header continues at the start.
  const int32_t start = capture::kAudioRingDataSize - 10;
  h.ring.header()->write_offset = start;
  h.ring.SetTick(9000);
  EXPECT_TRUE(h.Pass());  // stale: resync to the new offset
  h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, 0.5f));
  EXPECT_LT(h.ring.header()->write_offset, start);
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.sink.calls, 1);
}

// Whatever the game writes, the reader neither reads outside the ring nor
// stops: it drops the backlog and goes on with the next good packet.
TEST(VeskAudioSourceTest, HostilePacketsAreDropped) {
  test::MainLogCapture log;
  struct Case {
    const char* name;
    uint16_t channels, bits;
    int32_t frames;
    int32_t header_length;
    uint32_t sample_bytes;
    int error;  // number of the logged error
  } cases[] = {
      {"header_200", 2, 32, 480, 200, 3840, 64},
      {"header_0", 2, 32, 480, 0, 3840, 64},
      {"header_negative", 2, 32, 480, -100, 3840, 64},
      {"frames_0", 2, 32, 0, 26, 16, 68},
      {"frames_negative", 2, 32, -5, 26, 16, 68},
      {"channels_0", 0, 32, 480, 26, 3840, 66},
      {"channels_99", 99, 32, 480, 26, 3840, 66},
      {"bits_12", 2, 12, 480, 26, 3840, 67},
      {"claims_more_than_written", 2, 32, 100000, 26, 3840, 122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "Error: VeskAudioSource::ReceiveFrame: " + std::to_string(c.error);
    const int before = log.Count(line);
    Harness h;
    h.ring.Packet(c.channels, 48000, c.bits, c.frames, std::vector<uint8_t>(c.sample_bytes, 0),
                  c.header_length);
    EXPECT_TRUE(h.Pass());
    EXPECT_EQ(h.sink.calls, 0);
    EXPECT_EQ(log.Count(line), before + 1);
    h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, 0.5f));
    EXPECT_TRUE(h.Pass());
    EXPECT_EQ(h.sink.calls, 1);
  }
  for (int32_t offset : {-1, static_cast<int32_t>(capture::kAudioRingDataSize), 0x7fffffff}) {
    SCOPED_TRACE(offset);
    const std::string line = "Error: VeskAudioSource::ReceiveFrame: write offset out of range: " +
                             std::to_string(offset);
    Harness h;
    h.ring.header()->write_offset = offset;
    h.ring.SetTick(4010);
    EXPECT_TRUE(h.Pass());
    EXPECT_EQ(h.sink.calls, 0);
    EXPECT_EQ(log.Count(line), 1);
  }
}

TEST(VeskAudioSourceTest, RemovedSinkIsNotCalled) {
  Harness h;
  h.source->RemoveSink(&h.sink);
  h.ring.Packet(2, 48000, 32, 480, FloatStereo(480, 0.5f, 0.5f));
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.sink.calls, 0);
}

}  // namespace
}  // namespace vesk
