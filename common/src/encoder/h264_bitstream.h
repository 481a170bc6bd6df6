#pragma once

// Reading H.264 Annex-B streams as the hardware encoders need it: the NAL
// units of an encoded frame, whether it is a key frame, and the QP of its
// last slice (the parameter sets seen so far are kept for that).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vesk {

enum class H264NalType : uint8_t { kSlice = 1, kIdr = 5, kSei = 6, kSps = 7, kPps = 8, kAud = 9 };

struct H264Nal {
  size_t offset;  // of the NAL header byte
  size_t size;    // header and payload, up to the next start code
  uint8_t type;
  uint8_t ref_idc;
};

// Every NAL unit after a three- or four-byte start code. A start code with
// nothing after it gives no unit.
std::vector<H264Nal> FindH264Nals(const uint8_t* data, size_t size);

enum class H264FrameKind { kNone, kKey, kDelta };

// Key when the stream has an IDR slice or a sequence parameter set, delta
// when it has a non-IDR slice only, none (nothing to deliver) without a
// picture.
H264FrameKind ClassifyH264Frame(const uint8_t* data, size_t size);

class H264BitstreamParser {
 public:
  // Reads the parameter sets and slice headers of one encoded frame.
  void ParseBitstream(const uint8_t* data, size_t size);
  // The QP of the last slice of the last frame parsed; empty when that
  // frame had no slice whose header could be read.
  std::optional<int> GetLastSliceQp() const { return last_qp_; }

 private:
  struct Sps {
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    uint32_t log2_max_frame_num = 4;
    uint32_t poc_type = 0;
    uint32_t log2_max_poc_lsb = 4;
    bool delta_pic_order_always_zero = false;
    bool frame_mbs_only = true;
  };
  struct Pps {
    uint32_t sps_id = 0;
    bool entropy_coding_mode = false;
    bool bottom_field_pic_order_present = false;
    uint32_t num_ref_idx_l0 = 1;
    uint32_t num_ref_idx_l1 = 1;
    bool weighted_pred = false;
    uint32_t weighted_bipred_idc = 0;
    int32_t pic_init_qp = 26;
    bool redundant_pic_cnt_present = false;
  };

  bool ParseSps(const std::vector<uint8_t>& rbsp);
  bool ParsePps(const std::vector<uint8_t>& rbsp);
  std::optional<int> ParseSliceQp(const std::vector<uint8_t>& rbsp, uint8_t type, uint8_t ref_idc);

  std::map<uint32_t, Sps> sps_;
  std::map<uint32_t, Pps> pps_;
  std::optional<int> last_qp_;
};

}  // namespace vesk
