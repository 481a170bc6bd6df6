#include "agent/gamelink/character_info.h"

#include <jpeglib.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "capture/common/capture_layout.h"
#include "common/src/base64.h"
#include "common/src/static_tables.h"
#include "platform/shm/shared_memory.h"

namespace vesk::gamelink {
namespace {

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // The colour at (x, y) of the picture, top row 0.
  const uint8_t* At(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};

Decoded DecodeBase64Jpeg(const std::string& text) {
  auto bytes = Base64DecodeBytes(text, "thumbnail");
  Decoded d;
  if (!bytes)
    return d;
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes->data(), bytes->size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  d.width = static_cast<int>(info.output_width);
  d.height = static_cast<int>(info.output_height);
  d.rgb.resize(size_t(d.width) * d.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = d.rgb.data() + size_t(info.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return d;
}

// A frame whose top half is red and bottom half blue, in memory order top row
// first (BGRA, with `pad` spare bytes per row).
std::vector<uint8_t> TopRedFrame(uint32_t w, uint32_t h, uint32_t pad) {
  const uint32_t pitch = w * 4 + pad;
  std::vector<uint8_t> frame(size_t(pitch) * h, 0x77);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = frame.data() + size_t(y) * pitch + 4 * x;
      const bool top = y < h / 2;
      p[0] = top ? 0 : 255;
      p[1] = 0;
      p[2] = top ? 255 : 0;
      p[3] = 255;
    }
  return frame;
}

TEST(CharacterInfoTest, ThumbnailsAreUprightHonourThePitchAndFitTheirFrame) {
  SetThumbnailQualityForTest(50);
  const uint32_t w = 320, h = 180, pad = 64;
  std::vector<uint8_t> frame = TopRedFrame(w, h, pad);
  std::string text;
  ASSERT_EQ(MakeThumbnailBase64(&text, w, h, w * 4 + pad, frame.data(), frame.size(), EGT_K2), 1);
  Decoded d = DecodeBase64Jpeg(text);
  ASSERT_EQ(d.width, 640);
  ASSERT_EQ(d.height, 360);
  EXPECT_GT(d.At(320, 40)[0], 200);   // red at the top
  EXPECT_GT(d.At(320, 320)[2], 200);  // blue at the bottom
  EXPECT_LT(d.At(320, 40)[2], 60);

  // Sizes and pitches from the game that the frame cannot hold.
  for (auto [fw, fh, pitch] : {std::tuple<uint32_t, uint32_t, uint32_t>{w, h + 1, w * 4 + pad},
                               {w, h, w * 4 - 4},
                               {0, h, w * 4},
                               {9000, 10, 9000 * 4}})
    EXPECT_EQ(MakeThumbnailBase64(&text, fw, fh, pitch, frame.data(), frame.size(), EGT_K2), -1)
        << fw << "x" << fh << "/" << pitch;

  // 24-bit frames are stored bottom row first; one thumbnail shape differs.
  std::vector<uint8_t> rgb(size_t(w) * 3 * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      rgb[(size_t(y) * w + x) * 3 + (y < h / 2 ? 0 : 2)] = 255;  // memory top half blue
  ASSERT_EQ(MakeThumbnailBase64(&text, w, h, 0, rgb.data(), rgb.size(), EGT_K1), 1);
  d = DecodeBase64Jpeg(text);
  EXPECT_GT(d.At(320, 40)[0], 200);  // the last memory rows (red) are the top
  ASSERT_EQ(
      MakeThumbnailBase64(&text, w, h, w * 4 + pad, frame.data(), frame.size(), EGT_KORRCLASSIC),
      1);
  d = DecodeBase64Jpeg(text);
  EXPECT_EQ(d.width, 600);
  EXPECT_EQ(d.height, 450);
}

TEST(CharacterInfoTest, QualityIsHalvedForGoodWhenTooLarge) {
  SetThumbnailQualityForTest(100);
  const uint32_t w = 640, h = 360;
  std::vector<uint8_t> noise(size_t(w) * h * 4);
  uint32_t seed = 1;
  for (auto& b : noise)
    b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  std::string text;
  // Noise stays too large at 100, 50, 25 and 12: no thumbnail.
  EXPECT_EQ(MakeThumbnailBase64(&text, w, h, w * 4, noise.data(), noise.size(), EGT_K2), 0);
  EXPECT_TRUE(text.empty());
  const int lowered = ThumbnailQuality();
  EXPECT_EQ(lowered, 12);
  // The next thumbnail starts at the lowered quality.
  std::vector<uint8_t> plain(size_t(w) * h * 4, 90);
  ASSERT_EQ(MakeThumbnailBase64(&text, w, h, w * 4, plain.data(), plain.size(), EGT_K2), 1);
  EXPECT_EQ(ThumbnailQuality(), lowered);
  SetThumbnailQualityForTest(50);
}

TEST(CharacterInfoTest, ValueRequestsAndTheRequestBody) {
  std::vector<GameMessageRequest> records;
  EXPECT_FALSE(GetAppDataFields(EGT_PXM, &records));
  ASSERT_TRUE(GetAppDataFields(EGT_KORRCLASSIC, &records));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].number, 7u);
  EXPECT_EQ(*records[0].text, "game_level");

  bool existed = false;
  auto block =
      platform::SharedMemory::Create("K1_HVS_LIVE/c/x/2_CI", capture::kCaptureInfoSize, &existed);
  auto* info = reinterpret_cast<capture::CaptureInfo*>(block->data());
  info->status = 13001;
  info->copy_tick = 500;
  auto c = Conductor::Create(nullptr, nullptr, nullptr);
  c->set_entry_text("K1_HVS_LIVE/c/x/2");
  c->AdoptCaptureInfo(std::move(block));
  c->room().game_key_ = ECK_K1_HVS_LIVE;
  c->room().room_id_ = "room<1>";
  c->room().conductor_id_ = 9;
  test::RecordingGameLinkClient client;
  const int64_t t0 = 1000000000;
  ASSERT_TRUE(RequestCharacterInfo(nullptr, c.get(), t0));
  EXPECT_EQ(info->frame_credit, 1);
  c->character_values_[Conductor::kExp] = "-1";
  c->character_values_[Conductor::kKill] = "3";
  c->character_values_[Conductor::kMoney] = "</Money><Evil>";
  info->copy_tick = 600;
  SendGameCharacterInfoChanges(&client, c.get(), "VeskSignaling", t0 + 10);
  EXPECT_TRUE(c->character_info_pending_);  // the game has not answered
  c->character_values_[Conductor::kExp] = "12";
  SendGameCharacterInfoChanges(&client, c.get(), "VeskSignaling", t0 + 20);
  ASSERT_EQ(client.Count("SendRequest"), 1);
  EXPECT_FALSE(c->character_info_pending_);
  const std::string& body = client.sent[0].c;
  EXPECT_EQ(
      body.rfind(
          "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n<RoomId>room&lt;1&gt;"
          "</RoomId>\n<Command>GameCharacterInfoChanges</Command>\n<Messages type=\"array\">\n"
          "<Value>\n<Exp>",
          0),
      0u);
  EXPECT_NE(
      body.find(
          "<Exp>12</Exp>\n<Kill>3</Kill>\n<Money>&lt;/Money&gt;&lt;Evil&gt;</Money>\n<Thumbnail>" +
          DefaultThumbnailK1() + "</Thumbnail>\n</Value>\n</Messages>\n</Request>\n"),
      std::string::npos);
  EXPECT_EQ(client.sent[0].n, 9);

  // Too late: given up.
  ASSERT_TRUE(RequestCharacterInfo(nullptr, c.get(), t0));
  info->copy_tick = 700;
  SendGameCharacterInfoChanges(&client, c.get(), "VeskSignaling", t0 + 30000001);
  EXPECT_FALSE(c->character_info_pending_);
  EXPECT_EQ(client.Count("SendRequest"), 1);
}

TEST(CharacterInfoTest, XmlEscapeKeepsTheBodyWellFormed) {
  EXPECT_EQ(XmlEscape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
  // XML 1.0 allows no other control character, not even as a reference.
  EXPECT_EQ(XmlEscape(std::string("x\x01y\x1Fz\0!", 7)),
            "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD!");
  EXPECT_EQ(XmlEscape("tab\tlf\ncr\r\x7F\xC3\xA9"), "tab\tlf\ncr\r\x7F\xC3\xA9");
}

// The capture module's side of a game: its control block and a frame buffer
// with one frame, as the module writes them.
class CapturedGame {
 public:
  CapturedGame(const std::string& entry, uint32_t w, uint32_t h) : entry_(entry) {
    block_ = platform::SharedMemory::Create(entry + "_CI", capture::kCaptureInfoSize, nullptr);
    info_ = reinterpret_cast<capture::CaptureInfo*>(block_->data());
    info_->header_version = capture::kHeaderVersion;
    info_->game_key = ECK_K2_HVS_LIVE;
    info_->status = 13001;
    const uint32_t unit = capture::SlotUnitFor(w, h);
    buffer_ = platform::SharedMemory::Create(capture::FrameBufferName(entry + "_CI", 1),
                                             static_cast<uint32_t>(capture::FrameBufferBytes(unit)),
                                             nullptr);
    const std::vector<uint8_t> frame = TopRedFrame(w, h, 0);
    std::memcpy(buffer_->data() + capture::SlotOffset(1, unit), frame.data(), frame.size());
    info_->slot_unit = unit;
    info_->buffer_seq = 1;
    info_->width = static_cast<uint16_t>(w);
    info_->height = static_cast<uint16_t>(h);
    info_->pitch = w * 4;
    info_->slot = 1;
    info_->copy_tick = 500;
  }
  // A Conductor of the game's room, holding the block as the scan leaves it.
  std::shared_ptr<Conductor> Room() {
    auto c = Conductor::Create(nullptr, nullptr, nullptr);
    c->set_entry_text(entry_);
    c->AdoptCaptureInfo(platform::SharedMemory::Open(entry_ + "_CI"));
    c->room().game_key_ = ECK_K2_HVS_LIVE;
    c->room().room_id_ = "room-1";
    for (int v : {Conductor::kExp, Conductor::kItem, Conductor::kMoney})
      c->character_values_[v] = "1";
    return c;
  }
  // What the game does when it cuts an object short.
  void Shrink(const std::string& name) {
    const std::string path = platform::SharedMemoryFolder() + platform::ObjectNameFor(name);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
  }
  capture::CaptureInfo* info() { return info_; }
  std::string buffer_name() const { return capture::FrameBufferName(entry_ + "_CI", 1); }

 private:
  std::string entry_;
  std::unique_ptr<platform::SharedMemory> block_, buffer_;
  capture::CaptureInfo* info_ = nullptr;
};

std::string ThumbnailOf(const std::string& body) {
  const size_t open = body.find("<Thumbnail>") + 11;
  return body.substr(open, body.find("</Thumbnail>") - open);
}

// A request for the character information answered with the game's latest
// frame, read from its real frame buffer.
TEST(CharacterInfoTest, TheThumbnailComesFromTheGamesFrameBuffer) {
  SetThumbnailQualityForTest(50);
  CapturedGame game("K2_HVS_LIVE/thumb/x/3/" + std::to_string(getpid()), 320, 180);
  auto room = game.Room();
  test::RecordingGameLinkClient client;
  const int64_t t0 = 1000000000;
  ASSERT_TRUE(RequestCharacterInfo(nullptr, room.get(), t0));
  EXPECT_EQ(game.info()->frame_credit, 1);
  SendGameCharacterInfoChanges(&client, room.get(), "VeskSignaling", t0 + 10);
  EXPECT_EQ(client.Count("SendRequest"), 0);  // no new frame yet
  game.info()->copy_tick = 516;
  SendGameCharacterInfoChanges(&client, room.get(), "VeskSignaling", t0 + 20);
  ASSERT_EQ(client.Count("SendRequest"), 1);
  const Decoded d = DecodeBase64Jpeg(ThumbnailOf(client.sent[0].c));
  ASSERT_EQ(d.width, 640);
  EXPECT_GT(d.At(320, 40)[0], 200);   // the frame's red top
  EXPECT_GT(d.At(320, 320)[2], 200);  // and blue bottom
}

// The game cuts its frame buffer or its block short while a request waits:
// the default thumbnail, or the request given up; the agent lives on.
TEST(CharacterInfoTest, ObjectsTheGameCutsShortEndTheRequestNotTheAgent) {
  const int64_t t0 = 1000000000;
  {
    CapturedGame game("K2_HVS_LIVE/cut/x/3/" + std::to_string(getpid()), 320, 180);
    auto room = game.Room();
    test::RecordingGameLinkClient client;
    ASSERT_TRUE(RequestCharacterInfo(nullptr, room.get(), t0));
    game.Shrink(game.buffer_name());
    game.info()->copy_tick = 516;
    SendGameCharacterInfoChanges(&client, room.get(), "VeskSignaling", t0 + 10);
    ASSERT_EQ(client.Count("SendRequest"), 1);
    EXPECT_EQ(ThumbnailOf(client.sent[0].c), DefaultThumbnailOther());
  }
  {
    const std::string entry = "K2_HVS_LIVE/cut2/x/3/" + std::to_string(getpid());
    CapturedGame game(entry, 320, 180);
    auto room = game.Room();
    test::RecordingGameLinkClient client;
    ASSERT_TRUE(RequestCharacterInfo(nullptr, room.get(), t0));
    game.info()->copy_tick = 516;
    game.Shrink(entry + "_CI");
    SendGameCharacterInfoChanges(&client, room.get(), "VeskSignaling", t0 + 10);
    EXPECT_FALSE(room->character_info_pending_);
    EXPECT_EQ(client.Count("SendRequest"), 0);
    EXPECT_EQ(room->capture_info(), nullptr);                    // lost for good
    EXPECT_TRUE(RequestCharacterInfo(nullptr, room.get(), t0));  // asks nothing of the block
  }
}

}  // namespace
}  // namespace vesk::gamelink
