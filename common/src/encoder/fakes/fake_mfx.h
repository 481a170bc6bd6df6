#pragma once

// Test fake of the Media SDK dispatcher: the C functions behind
// MFXVideoSession and MFXVideoENCODE, linked in place of the real library.
// Its encoder reads the NV12 surfaces it is given, encodes them with
// OpenH264 (so the output decodes), and records what it was asked.

#include <mfx/mfxvideo.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace vesk::fake {

struct MfxState {
  // Answers: the next results of MFXInit (empty: success), and of the other
  // calls.
  std::deque<mfxStatus> init_results;
  mfxStatus join_result = MFX_ERR_NONE;
  mfxStatus set_handle_result = MFX_ERR_NONE;
  mfxStatus set_allocator_result = MFX_ERR_NONE;
  std::deque<mfxStatus> encoder_init_results;
  std::deque<mfxStatus> reset_results;
  mfxStatus sync_result = MFX_ERR_NONE;
  mfxU16 frames_suggested = 3;
  // Reported output size (0: enough for the frame) and its multiplier.
  mfxU16 buffer_size_kb = 0;
  mfxU16 brc_multiplier = 0;
  // Results of EncodeFrameAsync before it encodes; with NOT_ENOUGH_BUFFER
  // the fake first writes `partial` into the bitstream and reports
  // `grown_kb` as the new size (when not 0).
  std::deque<mfxStatus> encode_results;
  std::vector<uint8_t> partial;
  mfxU16 grown_kb = 0;
  // Output instead of OpenH264's for the next encodes.
  std::deque<std::vector<uint8_t>> scripted_output;
  // The runtime makes an IDR only when it decides to, not on request.
  bool ignore_idr_requests = false;
  // Surfaces stay locked by the runtime after an encode.
  bool keep_surfaces_locked = false;

  // Records.
  int sessions_made = 0;
  int sessions_closed = 0;
  mfxVersion version_asked{};
  mfxIMPL impl_asked = 0;
  int joins = 0;
  int disjoins = 0;
  void* handle_given = nullptr;
  mfxHandleType handle_type = static_cast<mfxHandleType>(0);
  std::vector<mfxVideoParam> inits;
  std::vector<std::vector<std::vector<uint8_t>>> init_ext_buffers;  // bytes of each buffer
  std::vector<mfxVideoParam> resets;
  int resets_with_key_frame = 0;  // rate changes that started a new sequence
  int encoder_closes = 0;
  std::vector<mfxU16> requested_types;  // per EncodeFrameAsync that encoded
  std::vector<mfxU16> output_types;
  std::vector<mfxU32> sync_waits;
  int allocs = 0;
};

MfxState& GetMfxState();
void ResetMfxState();

}  // namespace vesk::fake
