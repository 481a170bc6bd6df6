#pragma once

// Test stand-ins for what lies outside the capture modules: the agent's side
// of the shared memory (registry creator, control-block reader, frame and
// audio readers) and the game client's registry entry. Written from the
// layout tables with raw byte offsets, on purpose without the module's
// layout header, so that a mistake in one cannot hide in the other.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shm/shared_memory.h"
#include "platform/test_support/wait.h"

namespace vesk::capture::testing {

// The agent's "HVWQPIMM_DATA" (4096 bytes, 32 entries of 128), held while
// the object lives; the game client's entries are written into it.
class FakeRegistry {
 public:
  // Creates the registry; nullptr when it already existed or failed.
  static std::unique_ptr<FakeRegistry> Create();
  // Writes entry `index`: pid, the two creation-time words and the text
  // (at most 104 bytes; an unterminated 104-byte text is allowed).
  void WriteEntry(int index,
                  uint32_t pid,
                  uint32_t time_low,
                  uint32_t time_high,
                  const std::string& text);
  // The entry for `pid` with its real creation time (loader 1-2 form).
  void WriteEntryFor(int index, uint32_t pid, const std::string& text);
  void Clear();

 private:
  std::unique_ptr<platform::SharedMemory> memory_;
};

// The creation-time words of a process, as a game client writes them.
bool CreationTimeWords(uint32_t pid, uint32_t* low, uint32_t* high);

struct Frame {
  uint32_t width = 0, height = 0, pitch = 0, slot = 0, copy_tick = 0;
  int32_t buffer_seq = 0;
  uint32_t slot_unit = 0;
  std::vector<uint8_t> bytes;  // the frame (rows of row_bytes, `pitch` apart in the slot)
};

struct AudioPacket {
  uint16_t format_tag = 0, channels = 0, block_align = 0, bits = 0, extra_size = 0;
  uint32_t rate = 0, avg_bytes = 0;
  uint32_t frames = 0;
  std::vector<uint8_t> extra;
  std::vector<uint8_t> samples;
};

// The agent's view of one game's control block, frame buffers and ring.
class AgentSide {
 public:
  // Opens "<entry>_CI"; nullptr when it does not exist (or is too small).
  static std::unique_ptr<AgentSide> Open(const std::string& entry_text);
  // Creates "<entry>_CI" as the agent's game scan does (loader 1-2 games):
  // zero-filled, header version 40 and the key.
  static std::unique_ptr<AgentSide> CreateAsScan(const std::string& entry_text, uint32_t game_key);

  uint32_t header_version() const { return U32(0); }
  uint32_t game_key() const { return U32(4); }
  int32_t frame_credit() const { return static_cast<int32_t>(U32(8)); }
  uint32_t copy_tick() const { return U32(12); }
  uint32_t probe() const { return U32(16); }
  uint32_t present_tick() const { return U32(20); }
  uint32_t width() const { return U16(24); }
  uint32_t height() const { return U16(26); }
  uint32_t pitch() const { return U32(28); }
  int32_t buffer_seq() const { return static_cast<int32_t>(U32(32)); }
  uint32_t slot_unit() const { return U32(36); }
  uint32_t slot() const { return U32(40); }
  uint32_t status() const { return U32(44); }
  uint32_t detail() const { return U32(48); }
  // The size stored with the frame of slot 1 or 2 (width | height << 16, 0
  // when none), and the readers waiting for the next frame.
  uint32_t slot_size(uint32_t slot) const { return U32(60 + 4 * (slot - 1)); }
  uint32_t frame_waiters() const { return U32(68); }
  void SetFrameWaiters(uint32_t n) { SetU32(68, n); }
  // The copy sequence's word (a reader waits on it for the next frame).
  const uint32_t* copy_seq_word() const;
  uint8_t audio_ready() const;

  void SetFrameCredit(int32_t credit) { SetU32(8, static_cast<uint32_t>(credit)); }
  void AskProbe() { SetU32(16, 1); }
  void SetBufferSeq(int32_t seq) { SetU32(32, static_cast<uint32_t>(seq)); }
  // A torn or garbage block: every field after the game key that the hooks
  // read or write (offsets 8 to 59) filled from a generator seeded with
  // `seed`. ClearFrameFields() zeroes them again, as in a new block, so the
  // next copy makes a new frame buffer.
  void Scribble(uint32_t seed);
  void ClearFrameFields();

  // Grants credit and waits (up to `limit`, by default the bound on a hang,
  // driving `pump` between looks when given) until copy_tick moves; then
  // reads the newest frame with rows of `row_bytes(width)` bytes. nullopt on
  // time-out or a bad frame buffer.
  std::optional<Frame> WaitFrame(uint32_t (*row_bytes)(uint32_t width),
                                 void (*pump)(void*) = nullptr,
                                 void* pump_arg = nullptr,
                                 std::chrono::milliseconds limit = vesk::test::kHangBound);
  // Reads the newest frame now (no waiting, no credit), at the size stored
  // with its slot (the present's size when the module stores none).
  std::optional<Frame> ReadFrame(uint32_t (*row_bytes)(uint32_t width));

  // Audio: opens "<entry>_CI_AUDIO" (creating it like the agent when new),
  // sets the credit, and reads every packet written since the last call.
  bool OpenRing();
  void SetAudioCredit(int32_t credit);
  // Garbage (outside the ring data) in the ring header's write offset; the
  // reader goes on from the start of the data, where the writer starts over.
  void ScribbleRingOffset(int32_t offset);
  int32_t audio_credit() const;
  uint32_t ring_write_tick() const;
  std::vector<AudioPacket> ReadPackets();

  const std::string& block_name() const { return block_name_; }

 private:
  uint32_t U32(uint32_t offset) const;
  uint16_t U16(uint32_t offset) const;
  void SetU32(uint32_t offset, uint32_t value);

  std::string block_name_;
  std::unique_ptr<platform::SharedMemory> block_;
  std::unique_ptr<platform::SharedMemory> frames_;
  int32_t frames_seq_ = 0;
  uint32_t last_copy_tick_ = 0;
  bool torn_ = false;  // the last ReadFrame saw its slot overwritten
  std::unique_ptr<platform::SharedMemory> ring_;
  uint32_t read_offset_ = 0;
};

// Row lengths of the back ends' layouts.
inline uint32_t BgrRow(uint32_t width) {
  return width * 3;
}
inline uint32_t Row32(uint32_t width) {
  return width * 4;
}
// The 32-bit pixel at column x, row y of a frame read with Row32.
inline uint32_t Row32Word(const Frame& frame, uint32_t x, uint32_t y) {
  uint32_t word;
  std::memcpy(&word, frame.bytes.data() + (size_t{y} * frame.width + x) * 4, 4);
  return word;
}

}  // namespace vesk::capture::testing

namespace vesk::capture::testing {

// Points VESK_TEMP_DIR at a new empty folder and VESK_SHM_NAMESPACE at a
// name of its own (call before anything asks for the private temporary
// folder or a shared-memory object); returns the folder with a trailing '/'.
std::string UseFreshTempDir();
// UseFreshTempDir on the first call in this process only; later calls keep
// that folder.
void UseFreshTempDirOnce();

// The whole text of a file ("" when missing).
std::string ReadFileText(const std::string& path);

// The whole text of the capture module log "vlog<label>_<pid>.log" in the
// folder VESK_TEMP_DIR names, of process `pid` (this process when not
// given); "" when missing.
std::string ModuleLogText(const std::string& label, uint32_t pid);
std::string ModuleLogText(const std::string& label);

}  // namespace vesk::capture::testing
