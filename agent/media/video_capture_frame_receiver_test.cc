#include "agent/media/video_capture_frame_receiver.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "agent/media/main_log_capture.h"
#include "capture/common/capture_layout.h"
#include "common/src/global_code.h"
#include "gtest/gtest.h"
#include "platform/base/tick.h"

namespace vesk {
namespace {

using capture::CaptureInfo;

// Game-key numbers of a few families.
constexpr uint32_t kKeyK1 = 1;
constexpr uint32_t kKeyK2 = 7;
constexpr uint32_t kKeyTs = 13;

class RecordingSink : public rtc::VideoSinkInterface {
 public:
  void OnFrame(const rtc::VideoFrame& frame) override { frames.push_back(frame); }
  std::vector<rtc::VideoFrame> frames;
};

// Plays the capture module's side: a control block and a frame buffer in
// shared memory, written in the module's store order.
class FakeGame {
 public:
  explicit FakeGame(const std::string& tag) {
    name_ = "receiver_test/" + tag + "/" + std::to_string(getpid()) + "_CI";
    bool existed = false;
    block_mapping_ = platform::SharedMemory::Create(name_, capture::kCaptureInfoSize, &existed);
    info_ = reinterpret_cast<CaptureInfo*>(block_mapping_->data());
    info_->header_version = capture::kHeaderVersion;
    info_->status = CILE_CAPTURE_SUCCESS;
  }

  CaptureInfo* info() { return info_; }
  const std::string& name() const { return name_; }

  // Makes frame buffer |seq| for |width| x |height| pixels.
  void MakeBuffer(int32_t seq, uint32_t width, uint32_t height) {
    unit_ = capture::SlotUnitFor(width, height);
    bool existed = false;
    buffer_ = platform::SharedMemory::Create(
        capture::FrameBufferName(name_, seq),
        static_cast<uint32_t>(capture::FrameBufferBytes(unit_)), &existed);
    info_->slot_unit = unit_;
    info_->slot = 0;
    info_->buffer_seq = seq;
  }

  // Writes one frame of |bytes| into the next slot and publishes it with a
  // copy stamp |tick_step| ms after the previous one.
  void WriteFrame(uint16_t width,
                  uint16_t height,
                  uint32_t pitch,
                  const std::vector<uint8_t>& bytes,
                  uint32_t tick_step = 16) {
    const uint32_t slot = capture::NextWriteSlot(info_->slot);
    std::memcpy(buffer_->data() + capture::SlotOffset(slot, unit_), bytes.data(), bytes.size());
    info_->width = width;
    info_->height = height;
    info_->pitch = pitch;
    info_->slot = slot;
    tick_ = tick_ ? tick_ + tick_step : 1000;
    info_->copy_tick = tick_;
  }

  // Stores the size of the frame in the current slot, as a module does with
  // each frame it publishes.
  void StoreSlotSize(uint16_t width, uint16_t height) {
    info_->slot_size[info_->slot - 1] = capture::PackSlotSize(width, height);
  }

  void Stamp(uint32_t tick_step) {
    tick_ += tick_step;
    info_->copy_tick = tick_;
  }

 private:
  std::string name_;
  std::unique_ptr<platform::SharedMemory> block_mapping_;
  std::unique_ptr<platform::SharedMemory> buffer_;
  CaptureInfo* info_ = nullptr;
  uint32_t unit_ = 0;
  uint32_t tick_ = 0;
};

std::vector<uint8_t> Solid(uint32_t bytes, uint8_t value) {
  return std::vector<uint8_t>(bytes, value);
}

struct Harness {
  explicit Harness(const std::string& tag, uint32_t key) : game(tag) {
    game.info()->game_key = key;
    receiver = std::make_unique<VideoCaptureFrameReceiver>(game.info(), game.name());
    receiver->AddSink(&sink);
  }
  bool Pass(ShowState show = {}, int32_t view_type = 0) {
    return receiver->ReceiveFrame(show, view_type);
  }
  FakeGame game;
  RecordingSink sink;
  std::unique_ptr<VideoCaptureFrameReceiver> receiver;
};

TEST(VideoCaptureFrameReceiverTest, FirstPassTakesTheStampSecondDeliversAndUnchangedSkips) {
  Harness h("first", kKeyK2);
  h.game.MakeBuffer(1, 64, 32);
  h.game.WriteFrame(64, 32, 256, Solid(256 * 32, 0x80));
  EXPECT_TRUE(h.Pass());
  EXPECT_TRUE(h.sink.frames.empty());
  EXPECT_EQ(h.game.info()->frame_credit, 5);

  h.game.WriteFrame(64, 32, 256, Solid(256 * 32, 0x80));
  EXPECT_TRUE(h.Pass());
  ASSERT_EQ(h.sink.frames.size(), 1u);
  EXPECT_EQ(h.sink.frames[0].width(), 64);
  EXPECT_EQ(h.sink.frames[0].height(), 32);

  h.game.info()->frame_credit = 0;
  EXPECT_TRUE(h.Pass());  // stamp unchanged
  EXPECT_EQ(h.sink.frames.size(), 1u);
  EXPECT_EQ(h.game.info()->frame_credit, 5);

  h.game.Stamp(1500);  // jumped: taken as the new reference, frame skipped
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.sink.frames.size(), 1u);
  EXPECT_EQ(h.receiver->status(), ECSR_OK);
}

// Outcomes by family, pitch and header version.
TEST(VideoCaptureFrameReceiverTest, LayoutChoiceByFamilyAndPitch) {
  test::MainLogCapture log;
  struct Case {
    const char* name;
    uint32_t header_version;
    uint32_t key;
    uint16_t width, height;
    uint32_t pitch;
    int32_t status;    // receiver status afterwards
    int out_w, out_h;  // delivered size (0: none)
  } cases[] = {
      {"bgra", 40, kKeyK2, 1280, 720, 5120, ECSR_OK, 1280, 720},
      {"rgb565", 40, kKeyK2, 1280, 720, 2560, ECSR_OK, 1280, 720},
      {"badpitch", 40, kKeyK2, 1280, 720, 5632, ECSR_UNKNOWN_PITCH_SCALE, 0, 0},
      {"k1odd", 40, kKeyK1, 801, 601, 0, ECSR_OK, 800, 600},
      {"tenbit", 40, kKeyTs, 640, 360, 2560, ECSR_OK, 640, 360},
      // Header 30, key 7 is renumbered to 4097 (EGT_K2M), which has no layout.
      {"v30", 30, 7, 640, 360, 2560, ECSR_UNKNOWN_CAPTURE_TYPE, 0, 0},
      // Header 20, key 26 is renumbered to 33 (EGT_MRRW): 32-bit pixels.
      {"v20", 20, 26, 640, 360, 2560, ECSR_OK, 640, 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.name, c.key);
    h.game.info()->header_version = c.header_version;
    h.game.MakeBuffer(1, c.width, c.height);
    const uint32_t pitch = c.pitch ? c.pitch : 3u * c.width;
    h.game.WriteFrame(c.width, c.height, c.pitch, Solid(pitch * c.height, 0x40));
    h.Pass();
    h.game.WriteFrame(c.width, c.height, c.pitch, Solid(pitch * c.height, 0x40));
    const int errors = log.Count("Error: ReceiveFrame: ");
    const bool ok = h.Pass();
    EXPECT_EQ(ok, c.status == ECSR_OK);
    EXPECT_EQ(log.Count("Error: ReceiveFrame: ") - errors, c.status == ECSR_OK ? 0 : 1);
    EXPECT_EQ(h.receiver->status(), c.status);
    if (c.out_w) {
      ASSERT_EQ(h.sink.frames.size(), 1u);
      EXPECT_EQ(h.sink.frames[0].width(), c.out_w);
      EXPECT_EQ(h.sink.frames[0].height(), c.out_h);
    } else {
      EXPECT_TRUE(h.sink.frames.empty());
    }
  }
}

// A game that resizes: its next present stores the new size before (or
// without) copying that frame. The frame in the slot is read at the size the
// module stored with it, never at the newer present's size; a module that
// stores no frame size is read at the present's size as before.
TEST(VideoCaptureFrameReceiverTest, AFrameIsReadAtItsOwnSizeWhileTheGameResizes) {
  struct Case {
    const char* name;
    uint32_t key;
    uint32_t bytes_per_pixel;  // 3 for the bottom-up BGR of the GL family
    bool module_stores_size;
    int out_w, out_h;
  } cases[] = {
      {"gl shrinking", kKeyK1, 3, true, 64, 32},
      {"d3d shrinking", kKeyK2, 4, true, 64, 32},
      {"older module", kKeyK1, 3, false, 32, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.name, c.key);
    h.game.MakeBuffer(1, 64, 32);
    const uint32_t pitch = c.bytes_per_pixel * 64;
    std::vector<uint8_t> bytes(pitch * 32);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i / pitch * 8);  // a row gradient
    for (int n = 0; n < 2; ++n) {
      h.game.WriteFrame(64, 32, c.bytes_per_pixel == 4 ? pitch : 0, bytes);
      if (c.module_stores_size)
        h.game.StoreSlotSize(64, 32);
    }
    // The next present, 32 x 16, is examined but not yet copied.
    h.game.info()->width = 32;
    h.game.info()->height = 16;
    h.Pass();
    h.game.Stamp(16);
    ASSERT_TRUE(h.Pass());
    ASSERT_FALSE(h.sink.frames.empty());
    const rtc::VideoFrame& frame = h.sink.frames.back();
    EXPECT_EQ(frame.width(), c.out_w);
    EXPECT_EQ(frame.height(), c.out_h);
  }
}

TEST(VideoCaptureFrameReceiverTest, ModuleStatusesAreFinalOrTransient) {
  Harness h("status", kKeyK2);
  h.game.MakeBuffer(1, 64, 32);
  h.game.info()->status = CILE_TOO_SMALL_VIEWPORT_ERROR;  // transient
  EXPECT_TRUE(h.Pass());
  EXPECT_EQ(h.receiver->status(), ECSR_OK);
  EXPECT_EQ(h.game.info()->frame_credit, 5);

  h.game.info()->status = CILE_DLL_INIT_SUCCESS;  // not confirmed yet: final
  EXPECT_FALSE(h.Pass());
  EXPECT_EQ(h.receiver->status(), CILE_DLL_INIT_SUCCESS);
  h.game.info()->status = CILE_CAPTURE_SUCCESS;
  EXPECT_FALSE(h.Pass());
}

// A block whose capture never copies a frame (left over from a run of the
// game that has ended, or a hook that copies nothing) fails the receiver
// once the first frame is overdue, so the room's watch tells the viewer.
TEST(VideoCaptureFrameReceiverTest, ACaptureThatNeverStartsFails) {
  test::MainLogCapture log;
  Harness h("never", kKeyK2);
  h.receiver->set_first_frame_deadline_ms(100);
  h.game.MakeBuffer(1, 64, 32);
  h.game.WriteFrame(64, 32, 256, Solid(256 * 32, 0x80));  // the last frame of an earlier run
  EXPECT_TRUE(h.Pass());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(h.Pass());
  EXPECT_EQ(h.receiver->status(), ECSR_DIRECTX_CAPTURE_FAILED);
  EXPECT_EQ(log.Count("Error: ReceiveFrame: the capture delivered no frame in 100 ms"), 1);

  // Once frames came, a pause of the game is no failure.
  Harness later("paused", kKeyK2);
  later.receiver->set_first_frame_deadline_ms(100);
  later.game.MakeBuffer(1, 64, 32);
  later.game.WriteFrame(64, 32, 256, Solid(256 * 32, 0x80));
  later.Pass();
  later.game.WriteFrame(64, 32, 256, Solid(256 * 32, 0x80));
  later.Pass();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(later.Pass());
  EXPECT_EQ(later.receiver->status(), ECSR_OK);
}

TEST(VideoCaptureFrameReceiverTest, SplitWebViewScalesToHalfTheScreen) {
  Harness h("split", kKeyK2);
  h.game.MakeBuffer(1, 1280, 720);
  h.game.WriteFrame(1280, 720, 5120, Solid(5120 * 720, 0x40));
  h.Pass();
  h.game.WriteFrame(1280, 720, 5120, Solid(5120 * 720, 0x40));
  EXPECT_TRUE(h.Pass(ShowState{1, 1080, 1920}, kWebViewType));
  ASSERT_EQ(h.sink.frames.size(), 1u);
  EXPECT_EQ(h.sink.frames[0].width(), 540);
  EXPECT_EQ(h.sink.frames[0].height(), 960);
  // The size is truncated, not made even: 1083 / 2 = 541, 541 / (1083 / 1921) = 959.6.
  h.game.WriteFrame(1280, 720, 5120, Solid(5120 * 720, 0x40));
  EXPECT_TRUE(h.Pass(ShowState{1, 1083, 1921}, kWebViewType));
  ASSERT_EQ(h.sink.frames.size(), 2u);
  EXPECT_EQ(h.sink.frames[1].width(), 541);
  EXPECT_EQ(h.sink.frames[1].height(), 959);

  // Sleeping web view: nothing delivered.
  h.game.WriteFrame(1280, 720, 5120, Solid(5120 * 720, 0x40));
  EXPECT_TRUE(h.Pass(ShowState{2, 1080, 1920}, kWebViewType));
  EXPECT_EQ(h.sink.frames.size(), 2u);

  // Viewer-supplied sizes that make no picture are refused, not allocated.
  for (ShowState bad :
       {ShowState{1, -5, 100}, ShowState{1, 1000000000, 1}, ShowState{1, 100000, 100000}}) {
    h.game.WriteFrame(1280, 720, 5120, Solid(5120 * 720, 0x40));
    EXPECT_TRUE(h.Pass(bad, kWebViewType));
  }
  EXPECT_EQ(h.receiver->status(), ECSR_OK);
  for (size_t i = 1; i < h.sink.frames.size(); ++i) {
    EXPECT_LE(h.sink.frames[i].width(), 4096);
    EXPECT_LE(h.sink.frames[i].height(), 4096);
  }
}

// The block describes a bigger present than the frame buffer the receiver
// holds (a resize whose new buffer is not published yet: skipped quietly), or
// holds garbage (skipped with a warning): nothing is read past the mapping
// and the receiver stays healthy.
TEST(VideoCaptureFrameReceiverTest, ImpossibleSizesAreSkipped) {
  test::MainLogCapture log;
  struct Garbage {
    const char* name;
    uint32_t key;
    uint16_t width, height;
    uint32_t pitch, slot_unit, slot;
    const char* warning;
  } garbage[] = {
      {"grown unit, old mapping", kKeyK2, 1920, 1080, 7680, 2488320, 2, nullptr},
      {"height past the slot", kKeyK2, 320, 60000, 1280, 0, 1,
       "Warning: ReceiveFrame: frame does not fit its buffer(320x60000, pitch 1280"},
      {"pitch past the slot", kKeyTs, 320, 240, 0x10000000, 0, 1,
       "Warning: ReceiveFrame: frame does not fit its buffer(320x240, pitch 268435456"},
      {"pitch below a row", kKeyTs, 320, 240, 1276, 0, 1,
       "Warning: ReceiveFrame: frame does not fit its buffer(320x240, pitch 1276"},
      {"slot out of range", kKeyK2, 320, 240, 1280, 0, 7,
       "Warning: ReceiveFrame: impossible frame slot(7)"},
  };
  for (const Garbage& g : garbage) {
    SCOPED_TRACE(g.name);
    Harness h("bounds", g.key);
    h.game.MakeBuffer(1, 320, 240);
    h.game.WriteFrame(320, 240, 1280, Solid(1280 * 240, 0x40));
    h.Pass();
    h.game.WriteFrame(320, 240, 1280, Solid(1280 * 240, 0x40));
    CaptureInfo* info = h.game.info();
    info->width = g.width;
    info->height = g.height;
    info->pitch = g.pitch;
    if (g.slot_unit)
      info->slot_unit = g.slot_unit;
    info->slot = g.slot;
    const int before = log.Count("Warning: ReceiveFrame: ");
    EXPECT_TRUE(h.Pass());
    if (g.warning)
      EXPECT_EQ(log.Count(g.warning), 1) << log.Text();
    else
      EXPECT_EQ(log.Count("Warning: ReceiveFrame: "), before);
    EXPECT_TRUE(h.sink.frames.empty());
    EXPECT_EQ(h.receiver->status(), ECSR_OK);
  }
}

// The last row may end exactly at the slot's end, and not a byte later. The
// buffer made for 320 x 240 has slots of 368 640 bytes: 281 rows of pitch
// 1312 end there exactly (280 x 1312 + 1280).
TEST(VideoCaptureFrameReceiverTest, LastRowEndingAtTheSlotEndIsRead) {
  test::MainLogCapture log;
  struct Case {
    uint32_t pitch;
    bool delivered;
  } cases[] = {{1312, true}, {1313, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch);
    Harness h("edge", kKeyTs);  // a family that takes padded pitches
    h.game.MakeBuffer(1, 320, 240);
    ASSERT_EQ(capture::SlotBytes(h.game.info()->slot_unit), 280u * 1312u + 1280u);
    h.game.WriteFrame(320, 240, 1280, Solid(1280 * 240, 0x40));
    h.Pass();
    h.game.WriteFrame(320, 281, c.pitch, Solid(280 * 1312 + 1280, 0x40));
    EXPECT_TRUE(h.Pass());
    EXPECT_EQ(h.sink.frames.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(log.Count("Warning: ReceiveFrame: frame does not fit its buffer(320x281, pitch " +
                        std::to_string(c.pitch)),
              c.delivered ? 0 : 1);
  }
}

TEST(VideoCaptureFrameReceiverTest, FollowsANewFrameBufferByName) {
  Harness h("resize", kKeyK2);
  h.game.MakeBuffer(1, 320, 240);
  h.game.WriteFrame(320, 240, 1280, Solid(1280 * 240, 0x40));
  h.Pass();
  h.game.WriteFrame(320, 240, 1280, Solid(1280 * 240, 0x40));
  h.Pass();
  h.game.MakeBuffer(2, 640, 480);
  h.game.WriteFrame(640, 480, 2560, Solid(2560 * 480, 0x40));
  EXPECT_TRUE(h.Pass());
  ASSERT_EQ(h.sink.frames.size(), 2u);
  EXPECT_EQ(h.sink.frames[1].width(), 640);
}

// A frame buffer that cannot be opened is "not there yet" for a second (a
// writer publishes the sequence just before it makes the mapping), and the
// second starts anew when the writer names another one; only then is the
// block marked broken.
TEST(VideoCaptureFrameReceiverTest, UnopenableFrameBufferIsBrokenOnlyAfterASecond) {
  FakeGame game("grace");
  CaptureInfo* info = game.info();
  info->slot_unit = capture::SlotUnitFor(320, 240);
  info->slot = 1;
  info->buffer_seq = 5;  // never made
  FrameBufferView view;
  view.Attach(info, game.name());
  FrameBufferView::Frame frame;
  EXPECT_FALSE(view.GetLatestFrame(&frame));
  EXPECT_EQ(view.code(), capture::kFrameBufferNothingYet);
  EXPECT_EQ(info->buffer_seq, 5);
  platform::SleepMs(1100);
  info->buffer_seq = 6;  // never made either
  EXPECT_FALSE(view.GetLatestFrame(&frame));
  EXPECT_EQ(view.code(), capture::kFrameBufferNothingYet);
  EXPECT_EQ(info->buffer_seq, 6);
  platform::SleepMs(1100);
  EXPECT_FALSE(view.GetLatestFrame(&frame));
  EXPECT_EQ(view.code(), capture::kFrameBufferOpenFailed);
  EXPECT_EQ(info->buffer_seq, -1);
}

TEST(VideoCaptureFrameReceiverTest, NoBlockIsFinal) {
  VideoCaptureFrameReceiver receiver(nullptr, "none_CI");
  EXPECT_FALSE(receiver.ReceiveFrame({}, 0));
  EXPECT_EQ(receiver.status(), ECSR_NO_CAPTURE_INFO);
}

}  // namespace
}  // namespace vesk
