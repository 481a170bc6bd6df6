#pragma once

// Reading H.264 Annex-B streams as the hardware encoders need it: the NAL
// units of an encoded frame, whether it is a key frame, and the QP of its
// last slice (the parameter sets seen so far are kept for that).

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Reads the parameter sets and slice headers with GStreamer's H.264 parser
// (codecparsers); which units make a key frame is decided above, by us.
class H264BitstreamParser {
 public:
  H264BitstreamParser();
  ~H264BitstreamParser();
  H264BitstreamParser(const H264BitstreamParser&) = delete;
  H264BitstreamParser& operator=(const H264BitstreamParser&) = delete;

  // Reads the parameter sets and slice headers of one encoded frame.
  void ParseBitstream(const uint8_t* data, size_t size);
  // The QP of the last slice of the last frame parsed; empty when that
  // frame had no slice whose header could be read.
  std::optional<int> GetLastSliceQp() const { return last_qp_; }

 private:
  struct Engine;  // the parser and the parameter sets it has seen
  std::unique_ptr<Engine> engine_;
  std::optional<int> last_qp_;
};

}  // namespace vesk
