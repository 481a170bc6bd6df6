#include "common/src/encoder/h264_bitstream.h"

namespace vesk {

namespace {

// Bit reader over an RBSP (emulation prevention already removed). Reading
// past the end sets `failed` and yields zeros.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& data) : data_(data) {}
  bool failed() const { return failed_; }

  uint32_t Bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i)
      value = (value << 1) | Bit();
    return value;
  }
  uint32_t Bit() {
    if (pos_ >= data_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return bit;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (!failed_ && Bit() == 0)
      if (++zeros > 31) {
        failed_ = true;
        return 0;
      }
    if (zeros == 0)
      return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

std::vector<uint8_t> ToRbsp(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

void SkipScalingList(BitReader& r, int size) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0)
      next = (last + r.Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

enum SliceType { kP = 0, kB = 1, kI = 2, kSp = 3, kSi = 4 };

}  // namespace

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

void H264BitstreamParser::ParseBitstream(const uint8_t* data, size_t size) {
  last_qp_.reset();
  for (const H264Nal& nal : FindH264Nals(data, size)) {
    if (nal.size < 2)
      continue;
    const std::vector<uint8_t> rbsp = ToRbsp(data + nal.offset + 1, nal.size - 1);
    switch (nal.type) {
      case static_cast<uint8_t>(H264NalType::kSps):
        ParseSps(rbsp);
        break;
      case static_cast<uint8_t>(H264NalType::kPps):
        ParsePps(rbsp);
        break;
      case static_cast<uint8_t>(H264NalType::kSlice):
      case static_cast<uint8_t>(H264NalType::kIdr):
        if (auto qp = ParseSliceQp(rbsp, nal.type, nal.ref_idc))
          last_qp_ = qp;
        break;
      default:
        break;
    }
  }
}

bool H264BitstreamParser::ParseSps(const std::vector<uint8_t>& rbsp) {
  BitReader r(rbsp);
  Sps sps;
  const uint32_t profile_idc = r.Bits(8);
  r.Bits(16);  // constraint flags, level
  const uint32_t id = r.Ue();
  if (profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 244 ||
      profile_idc == 44 || profile_idc == 83 || profile_idc == 86 || profile_idc == 118 ||
      profile_idc == 128 || profile_idc == 138 || profile_idc == 139 || profile_idc == 134 ||
      profile_idc == 135) {
    sps.chroma_format_idc = r.Ue();
    if (sps.chroma_format_idc == 3)
      sps.separate_colour_plane = r.Bit();
    r.Ue();   // bit depth luma
    r.Ue();   // bit depth chroma
    r.Bit();  // qpprime_y_zero_transform_bypass
    if (r.Bit()) {
      const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i)
        if (r.Bit())
          SkipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  sps.log2_max_frame_num = r.Ue() + 4;
  sps.poc_type = r.Ue();
  if (sps.poc_type == 0) {
    sps.log2_max_poc_lsb = r.Ue() + 4;
  } else if (sps.poc_type == 1) {
    sps.delta_pic_order_always_zero = r.Bit();
    r.Se();
    r.Se();
    const uint32_t cycle = r.Ue();
    if (cycle > 255)
      return false;
    for (uint32_t i = 0; i < cycle; ++i)
      r.Se();
  }
  r.Ue();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed
  r.Ue();   // width in macroblocks
  r.Ue();   // height in map units
  sps.frame_mbs_only = r.Bit();
  if (r.failed() || id > 31 || sps.log2_max_frame_num > 16 || sps.log2_max_poc_lsb > 16)
    return false;
  sps_[id] = sps;
  return true;
}

bool H264BitstreamParser::ParsePps(const std::vector<uint8_t>& rbsp) {
  BitReader r(rbsp);
  Pps pps;
  const uint32_t id = r.Ue();
  pps.sps_id = r.Ue();
  pps.entropy_coding_mode = r.Bit();
  pps.bottom_field_pic_order_present = r.Bit();
  if (r.Ue() != 0)  // slice groups: not made by any encoder of ours
    return false;
  pps.num_ref_idx_l0 = r.Ue() + 1;
  pps.num_ref_idx_l1 = r.Ue() + 1;
  pps.weighted_pred = r.Bit();
  pps.weighted_bipred_idc = r.Bits(2);
  pps.pic_init_qp = 26 + r.Se();
  r.Se();   // pic_init_qs
  r.Se();   // chroma_qp_index_offset
  r.Bit();  // deblocking_filter_control_present
  r.Bit();  // constrained_intra_pred
  pps.redundant_pic_cnt_present = r.Bit();
  if (r.failed() || id > 255 || pps.num_ref_idx_l0 > 32 || pps.num_ref_idx_l1 > 32)
    return false;
  pps_[id] = pps;
  return true;
}

std::optional<int> H264BitstreamParser::ParseSliceQp(const std::vector<uint8_t>& rbsp,
                                                     uint8_t nal_type,
                                                     uint8_t ref_idc) {
  BitReader r(rbsp);
  r.Ue();  // first_mb_in_slice
  const uint32_t slice_type = r.Ue() % 5;
  const auto pps_it = pps_.find(r.Ue());
  if (r.failed() || pps_it == pps_.end())
    return std::nullopt;
  const Pps& pps = pps_it->second;
  const auto sps_it = sps_.find(pps.sps_id);
  if (sps_it == sps_.end())
    return std::nullopt;
  const Sps& sps = sps_it->second;
  if (sps.separate_colour_plane)
    r.Bits(2);
  r.Bits(static_cast<int>(sps.log2_max_frame_num));
  bool field_pic = false;
  if (!sps.frame_mbs_only) {
    field_pic = r.Bit();
    if (field_pic)
      r.Bit();
  }
  const bool idr = nal_type == static_cast<uint8_t>(H264NalType::kIdr);
  if (idr)
    r.Ue();
  if (sps.poc_type == 0) {
    r.Bits(static_cast<int>(sps.log2_max_poc_lsb));
    if (pps.bottom_field_pic_order_present && !field_pic)
      r.Se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    r.Se();
    if (pps.bottom_field_pic_order_present && !field_pic)
      r.Se();
  }
  if (pps.redundant_pic_cnt_present)
    r.Ue();
  if (slice_type == kB)
    r.Bit();  // direct_spatial_mv_pred
  uint32_t l0 = pps.num_ref_idx_l0;
  uint32_t l1 = pps.num_ref_idx_l1;
  if (slice_type == kP || slice_type == kSp || slice_type == kB) {
    if (r.Bit()) {
      l0 = r.Ue() + 1;
      if (slice_type == kB)
        l1 = r.Ue() + 1;
    }
  }
  if (l0 > 32 || l1 > 32)
    return std::nullopt;
  // Reference list modification.
  for (int list = 0; list < (slice_type == kB ? 2 : 1); ++list) {
    if (slice_type == kI || slice_type == kSi)
      break;
    if (r.Bit()) {
      for (int guard = 0; guard < 100 && !r.failed(); ++guard) {
        const uint32_t idc = r.Ue();
        if (idc == 3)
          break;
        r.Ue();
      }
    }
  }
  // Prediction weights.
  if ((pps.weighted_pred && (slice_type == kP || slice_type == kSp)) ||
      (pps.weighted_bipred_idc == 1 && slice_type == kB)) {
    const bool chroma = !sps.separate_colour_plane && sps.chroma_format_idc != 0;
    r.Ue();  // luma_log2_weight_denom
    if (chroma)
      r.Ue();
    for (int list = 0; list < (slice_type == kB ? 2 : 1); ++list) {
      const uint32_t count = list == 0 ? l0 : l1;
      for (uint32_t i = 0; i < count && !r.failed(); ++i) {
        if (r.Bit()) {
          r.Se();
          r.Se();
        }
        if (chroma && r.Bit())
          for (int j = 0; j < 4; ++j)
            r.Se();
      }
    }
  }
  // Decoded reference picture marking.
  if (ref_idc != 0) {
    if (idr) {
      r.Bit();
      r.Bit();
    } else if (r.Bit()) {
      for (int guard = 0; guard < 100 && !r.failed(); ++guard) {
        const uint32_t op = r.Ue();
        if (op == 0)
          break;
        if (op == 1 || op == 3)
          r.Ue();
        if (op == 2)
          r.Ue();
        if (op == 3 || op == 6)
          r.Ue();
        if (op == 4)
          r.Ue();
      }
    }
  }
  if (pps.entropy_coding_mode && slice_type != kI && slice_type != kSi)
    r.Ue();  // cabac_init_idc
  const int32_t qp = pps.pic_init_qp + r.Se();
  if (r.failed() || qp < 0 || qp > 51)
    return std::nullopt;
  return qp;
}

}  // namespace vesk
