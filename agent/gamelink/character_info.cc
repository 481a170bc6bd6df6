#include "agent/gamelink/character_info.h"

#include <jpeglib.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/game_link_client.h"
#include "agent/media/frame_buffer_view.h"
#include "capture/common/capture_layout.h"
#include "common/src/base64.h"
#include "common/src/logger.h"
#include "common/src/static_tables.h"
#include "platform/base/xml_escape.h"
#include "platform/shm/shared_access.h"

namespace vesk::gamelink {

namespace {

constexpr int64_t kRequestLife = 30000000;  // 3 s in 100 ns units
constexpr uint32_t kStatusDelivering = 13001;
constexpr size_t kMaxThumbnailText = 28672;
constexpr int kQualityRetries = 3;

int g_thumbnail_quality = 50;

// libjpeg reports failures through longjmp here instead of exiting.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
void OnJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// BGRX rows, top row first, as a baseline JPEG.
bool EncodeJpeg(const std::vector<uint8_t>& bgrx,
                int width,
                int height,
                int quality,
                std::vector<uint8_t>* out) {
  jpeg_compress_struct info{};
  JpegError error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = &OnJpegError;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgrx.data() + size_t{info.next_scanline} * width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  out->assign(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return true;
}

const char* const kValueNames[] = {"State", "Level", "Exp",      "Money",
                                   "Item",  "Kill",  "Location", "Align"};

// The value elements of a game type's body, in order; empty for a type
// without a body.
std::vector<int> BodyValues(GameType type) {
  switch (type) {
    case EGT_K1:
      return {Conductor::kExp, Conductor::kKill, Conductor::kMoney};
    case EGT_K2:
      return {Conductor::kExp, Conductor::kItem, Conductor::kMoney};
    case EGT_TS:
    case EGT_QL:
      return {Conductor::kState, Conductor::kExp, Conductor::kLocation, Conductor::kMoney};
    case EGT_MRRW:
      return {Conductor::kExp, Conductor::kKill, Conductor::kItem};
    case EGT_KORRCLASSIC:
      return {Conductor::kLevel, Conductor::kExp, Conductor::kAlign};
    default:
      return {};
  }
}

// The thumbnail of the newest frame in the game's frame buffer, or "" when
// there is none that can be read. The pixels are copied out first: the game
// may cut its buffer short while we read.
std::string LatestFrameThumbnail(capture::CaptureInfo* info,
                                 const std::string& entry_text,
                                 GameType type) {
  FrameBufferView view;
  view.Attach(info, capture::CaptureInfoName(entry_text));
  FrameBufferView::Frame frame;
  capture::CaptureInfo block;
  if (!view.GetLatestFrame(&frame) || !platform::SharedRead(&block, info, sizeof(block)))
    return {};
  const uint64_t slot_end =
      capture::SlotOffset(frame.slot, frame.slot_unit) + capture::SlotBytes(frame.slot_unit);
  const uint64_t available =
      frame.mapping_size >= slot_end ? capture::SlotBytes(frame.slot_unit) : 0;
  const uint32_t width = block.width, height = block.height;
  const uint32_t row_bytes = width * (type == EGT_K1 ? 3 : 4);
  const uint32_t pitch = block.pitch == 0 ? row_bytes : block.pitch;
  if (width == 0 || height == 0 || width > capture::kMaxFrameSide ||
      height > capture::kMaxFrameSide || pitch < row_bytes)
    return {};
  const uint64_t needed = uint64_t{height - 1} * pitch + row_bytes;
  if (needed > available)
    return {};
  std::vector<uint8_t> pixels(needed);
  if (!platform::SharedRead(pixels.data(), frame.data, pixels.size()))
    return {};
  std::string text;
  MakeThumbnailBase64(&text, width, height, pitch, pixels.data(), pixels.size(), type);
  return text;
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  return platform::XmlEscape(text, platform::XmlQuotes::kEscape, platform::XmlControls::kReplace);
}

bool GetAppDataFields(GameType type, std::vector<GameMessageRequest>* records) {
  struct Field {
    uint32_t index;
    const char* name;
  };
  static constexpr Field kExp{2, "game_exp"}, kItem{3, "game_item_count"},
      kKill{4, "game_kill_count"}, kMoney{5, "game_money"}, kLocation{6, "game_location"},
      kLevel{7, "game_level"}, kAlign{8, "game_align"};
  std::vector<Field> fields;
  switch (type) {
    case EGT_K1:
      fields = {kExp, kKill, kMoney};
      break;
    case EGT_K2:
      fields = {kExp, kItem, kMoney};
      break;
    case EGT_TS:
    case EGT_QL:
      fields = {kExp, kLocation, kMoney};
      break;
    case EGT_MRRW:
      fields = {kExp, kKill, kItem};
      break;
    case EGT_KORRCLASSIC:
      fields = {kLevel, kExp, kAlign};
      break;
    default:
      return false;
  }
  for (const Field& f : fields)
    records->push_back(GameMessageRequest{0x10065, f.index, std::string(f.name), 0});
  return true;
}

bool RequestCharacterInfo(GameLink* link, Conductor* conductor, int64_t now) {
  std::vector<GameMessageRequest> records;
  if (!GetAppDataFields(GameTypeFromKey(conductor->room().game_key_), &records))
    return false;
  if (link)
    link->SendToGame(conductor, records);
  conductor->character_info_request_time_ = now;
  capture::CaptureInfo* info = conductor->capture_info();
  uint32_t copy_tick = 0;
  if (info && platform::SharedLoad32(&info->copy_tick, &copy_tick))
    platform::SharedStore32(&info->frame_credit, 1);  // one frame for the thumbnail
  conductor->character_info_copy_tick_ = copy_tick;
  conductor->character_info_pending_ = true;
  return true;
}

int ThumbnailQuality() {
  return g_thumbnail_quality;
}
void SetThumbnailQualityForTest(int quality) {
  g_thumbnail_quality = quality;
}

int MakeThumbnailBase64(std::string* out,
                        uint32_t width,
                        uint32_t height,
                        uint32_t pitch,
                        const uint8_t* pixels,
                        uint64_t frame_bytes,
                        GameType type) {
  out->clear();
  const bool k1 = type == EGT_K1;
  const uint32_t row_bytes = width * (k1 ? 3 : 4);
  if (pitch == 0)
    pitch = row_bytes;  // rows without padding
  // The frame's size and pitch come from the game's process: the rows must
  // lie inside the frame it is in.
  if (!pixels || width == 0 || height == 0 || width > capture::kMaxFrameSide ||
      height > capture::kMaxFrameSide || pitch < row_bytes ||
      uint64_t{height - 1} * pitch + row_bytes > frame_bytes)
    return -1;
  // 32-bit BGRX rows, top row first: the 24-bit frames are stored bottom row
  // first, the others top row first.
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  std::vector<uint8_t> bgrx(size_t{width} * height * 4);
  if (k1) {
    libyuv::RGB24ToARGB(pixels + uint64_t{height - 1} * pitch, -static_cast<int>(pitch),
                        bgrx.data(), w * 4, w, h);
  } else if (type == EGT_TS || type == EGT_QL) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = pixels + uint64_t{y} * pitch;
      uint8_t* to = bgrx.data() + size_t{y} * width * 4;
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t p;
        std::memcpy(&p, row + 4 * x, 4);
        to[4 * x] = static_cast<uint8_t>(((p >> 20) & 0x3FF) * 255 / 1023);
        to[4 * x + 1] = static_cast<uint8_t>(((p >> 10) & 0x3FF) * 255 / 1023);
        to[4 * x + 2] = static_cast<uint8_t>((p & 0x3FF) * 255 / 1023);
        to[4 * x + 3] = 0;
      }
    }
  } else {
    libyuv::ARGBCopy(pixels, static_cast<int>(pitch), bgrx.data(), w * 4, w, h);
  }
  const int tw = type == EGT_KORRCLASSIC ? 600 : 640;
  const int th = type == EGT_KORRCLASSIC ? 450 : 360;
  std::vector<uint8_t> scaled(size_t(tw) * th * 4);
  if (libyuv::ARGBScale(bgrx.data(), w * 4, w, h, scaled.data(), tw * 4, tw, th,
                        libyuv::kFilterBilinear) != 0)
    return -1;
  for (int attempt = 0; attempt <= kQualityRetries; ++attempt) {
    std::vector<uint8_t> jpeg;
    if (!EncodeJpeg(scaled, tw, th, g_thumbnail_quality, &jpeg))
      return -1;
    if ((jpeg.size() + 2) / 3 * 4 <= kMaxThumbnailText) {
      *out = Base64Encode(jpeg);
      return 1;
    }
    if (attempt == kQualityRetries)
      break;
    g_thumbnail_quality /= 2;
  }
  return 0;
}

void SendGameCharacterInfoChanges(GameLinkClient* client,
                                  Conductor* conductor,
                                  const std::string& service,
                                  int64_t now) {
  if (!conductor->character_info_pending_)
    return;
  if (now - conductor->character_info_request_time_ > kRequestLife) {
    conductor->character_info_pending_ = false;
    return;
  }
  // The block is read through a copy: the game may cut it short any time.
  capture::CaptureInfo* info = conductor->capture_info();
  capture::CaptureInfo block;
  if (!info || !platform::SharedRead(&block, info, sizeof(block)) ||
      block.status != kStatusDelivering) {
    conductor->character_info_pending_ = false;
    return;
  }
  const GameType type = GameTypeFromKey(conductor->room().game_key_);
  const auto& values = conductor->character_values_;
  if (type == EGT_K1 && (values[Conductor::kExp] == "-1" || values[Conductor::kKill] == "-1" ||
                         values[Conductor::kMoney] == "-1"))
    return;  // the game has not answered yet
  if (block.copy_tick == conductor->character_info_copy_tick_)
    return;  // no fresh frame yet
  conductor->character_info_pending_ = false;
  const std::vector<int> elements = BodyValues(type);
  if (elements.empty())
    return;
  std::string thumbnail = LatestFrameThumbnail(info, conductor->entry_text(), type);
  if (thumbnail.empty())
    thumbnail = type == EGT_K1 ? DefaultThumbnailK1() : DefaultThumbnailOther();
  conductor->thumbnail_ = thumbnail;

  std::string body = "<Request>\n<UserType>" + std::to_string(client ? client->user_type() : 0) +
                     "</UserType>\n<ServiceType>0</ServiceType>\n<RoomId>" +
                     XmlEscape(conductor->room().room_id_) +
                     "</RoomId>\n<Command>GameCharacterInfoChanges</Command>\n<Messages "
                     "type=\"array\">\n<Value>\n";
  for (int index : elements) {
    body += std::string("<") + kValueNames[index] + ">" + XmlEscape(values[index]) + "</" +
            kValueNames[index] + ">\n";
  }
  body += "<Thumbnail>" + thumbnail + "</Thumbnail>\n</Value>\n</Messages>\n</Request>\n";
  if (client)
    client->SendRequest(service, "SendMessage", body, conductor->room().conductor_id_, true);
}

}  // namespace vesk::gamelink
