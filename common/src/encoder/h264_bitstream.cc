#include "common/src/encoder/h264_bitstream.h"

// GStreamer marks its bitstream parsers as API that may still change.
#define GST_USE_UNSTABLE_API 1
#include <gst/codecparsers/gsth264parser.h>

#include "platform/base/scoped_ptr.h"

namespace vesk {

std::vector<H264Nal> FindH264Nals(const uint8_t* data, size_t size) {
  std::vector<H264Nal> nals;
  if (!data)
    return nals;
  // Offsets just after each start code.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t begin = starts[n];
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : size;
    // A four-byte start code's leading zero belongs to it, not to this unit.
    while (end > begin && n + 1 < starts.size() && data[end - 1] == 0)
      --end;
    if (end <= begin)
      continue;
    nals.push_back({begin, end - begin, static_cast<uint8_t>(data[begin] & 0x1F),
                    static_cast<uint8_t>((data[begin] >> 5) & 3)});
  }
  return nals;
}

H264FrameKind ClassifyH264Frame(const uint8_t* data, size_t size) {
  bool delta = false;
  for (const H264Nal& nal : FindH264Nals(data, size)) {
    if (nal.type == static_cast<uint8_t>(H264NalType::kIdr) ||
        nal.type == static_cast<uint8_t>(H264NalType::kSps))
      return H264FrameKind::kKey;
    if (nal.type == static_cast<uint8_t>(H264NalType::kSlice))
      delta = true;
  }
  return delta ? H264FrameKind::kDelta : H264FrameKind::kNone;
}

struct H264BitstreamParser::Engine {
  platform::ScopedPtr<GstH264NalParser, gst_h264_nal_parser_free> parser{gst_h264_nal_parser_new()};
};

H264BitstreamParser::H264BitstreamParser() : engine_(std::make_unique<Engine>()) {}

H264BitstreamParser::~H264BitstreamParser() = default;

void H264BitstreamParser::ParseBitstream(const uint8_t* data, size_t size) {
  last_qp_.reset();
  GstH264NalParser* parser = engine_->parser.get();
  if (!parser)
    return;
  for (const H264Nal& nal : FindH264Nals(data, size)) {
    if (nal.size < 2)
      continue;
    // GStreamer reads a unit from its three-byte start code on.
    GstH264NalUnit unit{};
    if (gst_h264_parser_identify_nalu_unchecked(parser, data + nal.offset - 3, 0, nal.size + 3,
                                                &unit) != GST_H264_PARSER_OK)
      continue;
    switch (unit.type) {
      case GST_H264_NAL_SPS:
      case GST_H264_NAL_PPS:
        gst_h264_parser_parse_nal(parser, &unit);
        break;
      case GST_H264_NAL_SLICE:
      case GST_H264_NAL_SLICE_IDR: {
        GstH264SliceHdr slice;
        if (gst_h264_parser_parse_slice_hdr(parser, &unit, &slice, TRUE, TRUE) !=
            GST_H264_PARSER_OK)
          break;
        const int qp = 26 + slice.pps->pic_init_qp_minus26 + slice.slice_qp_delta;
        if (qp >= 0 && qp <= 51)
          last_qp_ = qp;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vesk
