#pragma once

// The shared-memory layouts between a capture module (inside the game
// process) and the agent: the game registry slots as the modules read them,
// the per-game control block `CaptureInfo`, the two-slot frame buffers and the
// audio ring with its packets. This header is the only definition of these
// layouts; the modules, the agent's readers and the tests all include it.
//
// Every field has a fixed width and sits at a multiple of its own size, so a
// 32-bit and a 64-bit process see the same bytes (no pointers, no size_t, no
// long, no 64-bit field). There is no lock between the two sides: hand-over
// works by counters, slot numbers and tick stamps. Access every shared field
// through the Load/Store helpers below (std::atomic_ref), read each field once
// into a local, check it, and use only the local.
//
// Store order on the writer side (readers rely on it):
//   frame:  frame bytes, then `pitch`, then `slot`, then `copy_tick`;
//   packet: packet bytes, then `write_offset`, then `write_tick`.
// Readers load `copy_tick` (or `write_tick`/`write_offset`) first, with
// acquire, and the data afterwards.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk::capture {

// ---------------------------------------------------------------------------
// Atomic access to fields of a mapping.

template <class T>
inline T Load(const T& field, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <class T>
inline void Store(T& field, T value, std::memory_order order = std::memory_order_release) {
  std::atomic_ref<T>(field).store(value, order);
}
// Takes one from a counter that another process refills (`frame_credit`,
// ring `credit`): never lowers it below 0. Returns false (and takes nothing)
// when it was not above 0. A refill racing with this may be lost by one,
// which is harmless.
inline bool TakeCredit(int32_t& counter) {
  std::atomic_ref<int32_t> ref(counter);
  int32_t value = ref.load(std::memory_order_acquire);
  while (value > 0) {
    if (ref.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel))
      return true;
  }
  return false;
}

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint16_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);

// ---------------------------------------------------------------------------
// Object names. Names are narrow texts; both sides keep them below 1024 bytes.

inline constexpr char kGameRegistryName[] = "HVWQPIMM_DATA";
inline constexpr char kGameRegistryMutexName[] = "HVWQPIMM_MUTEX";
inline constexpr size_t kMaxObjectNameLength = 1023;

// Control block: entry text + "_CI" ("%s_CI").
inline std::string CaptureInfoName(std::string_view entry_text) {
  std::string name(entry_text);
  name += "_CI";
  return name;
}
// Frame buffer: control-block name + "_" + decimal sequence ("%s_%d").
inline std::string FrameBufferName(std::string_view capture_info_name, int32_t sequence) {
  std::string name(capture_info_name);
  name += '_';
  name += std::to_string(sequence);
  return name;
}
// Audio ring: control-block name + "_AUDIO" ("%s_AUDIO").
inline std::string AudioRingName(std::string_view capture_info_name) {
  std::string name(capture_info_name);
  name += "_AUDIO";
  return name;
}

// ---------------------------------------------------------------------------
// Shared game registry "HVWQPIMM_DATA": 4096 bytes, 32 slots of 128 bytes,
// written by the game client. The capture modules read words 0, 4, 8 and the
// entry text, without the registry mutex.

inline constexpr uint32_t kGameRegistrySize = 4096;
inline constexpr uint32_t kGameRegistrySlotCount = 32;
inline constexpr uint32_t kGameRegistrySlotSize = 128;
inline constexpr uint32_t kEntryTextSize = 104;

struct GameRegistrySlot {
  uint32_t process_id;  // 0: free slot
  uint32_t time_low;    // loader 1-2: creation time, low half; 3-4: tick stamp of the entry
  uint32_t time_high;   // loader 1-2: creation time, high half
  uint32_t stamp;       // loader 3-4: compared by the agent's duplicate-entry rule
  uint8_t unused[8];    // not read
  char
      entry_text[kEntryTextSize];  // "key name/user key/third field/loader version", NUL-terminated
};
static_assert(sizeof(GameRegistrySlot) == kGameRegistrySlotSize);
static_assert(offsetof(GameRegistrySlot, process_id) == 0);
static_assert(offsetof(GameRegistrySlot, time_low) == 4);
static_assert(offsetof(GameRegistrySlot, time_high) == 8);
static_assert(offsetof(GameRegistrySlot, stamp) == 12);
static_assert(offsetof(GameRegistrySlot, unused) == 16);
static_assert(offsetof(GameRegistrySlot, entry_text) == 24);
static_assert(kGameRegistrySlotCount * kGameRegistrySlotSize == kGameRegistrySize);

// The entry text of a slot, bounded by its 104-byte field (the field may be
// unterminated or being rewritten: never read past it).
inline std::string EntryTextOf(const GameRegistrySlot& slot) {
  char copy[kEntryTextSize];
  std::memcpy(copy, slot.entry_text, kEntryTextSize);
  return std::string(copy, strnlen(copy, kEntryTextSize));
}

// ---------------------------------------------------------------------------
// Control block `CaptureInfo` ("%s_CI"), 1092 bytes, zero-filled at creation.

inline constexpr uint32_t kCaptureInfoSize = 1092;
inline constexpr uint32_t kHeaderVersion = 40;       // current layout
inline constexpr uint32_t kHeaderVersionOld20 = 20;  // older modules: keys renumbered
inline constexpr uint32_t kHeaderVersionOld30 = 30;  // accepted wherever 20 is

struct CaptureInfo {
  uint32_t header_version;  // 0: 40 (20/30 from older modules)
  uint32_t game_key;        // 4: GameKey in the numbering of header_version
  int32_t frame_credit;     // 8: frames the hook may still copy (agent sets 5)
  uint32_t copy_tick;       // 12: tick right after a frame copy completed
  uint32_t probe;           // 16: agent writes 1; hook answers 2 (D3D9/GL) or 0 (D3D11)
  uint32_t present_tick;    // 20: tick of the last present the hook examined
  uint16_t width;           // 24: size of the current present
  uint16_t height;          // 26
  uint32_t pitch;           // 28: bytes per row in the slot (D3D); 0 for GL (rows of 3 x width)
  int32_t buffer_seq;       // 32: current frame-buffer sequence; 0 none yet, -1 broken
  uint32_t slot_unit;       // 36: frame-buffer unit; the mapping is 8 x slot_unit bytes
  uint32_t slot;            // 40: slot (1 or 2) with the newest complete frame; 0 none
  uint32_t status;          // 44: GlobalCode CILE_* of the module
  uint32_t detail;          // 48: HRESULT, last error or frame-buffer code of the last failure
  uint8_t audio_ready;      // 52: audio capture flag
  uint8_t reserved0[3];     // 53
  // 56: copy sequence, an addition in the reserved tail that older readers
  // ignore: the writer makes it odd before it starts writing a slot and even
  // again after it published the frame. A reader that notes it before it
  // reads `slot` and again after it has converted the frame can tell whether
  // the writer may have overwritten that slot meanwhile (FrameMayBeTorn).
  uint32_t copy_seq;
  // 60: the size of the frame in slot 1 and in slot 2 (width | height << 16),
  // stored with the frame before it is published, so that a reader pairs
  // the frame with its own size even when `width` and `height` already
  // describe a later present of another size. 0 from older modules.
  uint32_t slot_size[2];
  // 68: readers waiting for the next frame on `copy_seq` (a futex of the
  // shared mapping); while it is not 0 the writer wakes them after each
  // frame it publishes. Older modules never wake: a reader waits no longer
  // than it would have slept between two looks.
  uint32_t frame_waiters;
  // 72: the process that made the block (or took it over), as its capture
  // module records it: process id and start time (clock ticks since boot,
  // low word first); 0 when not recorded (a block the agent made). A block
  // whose writer has ended is left over from a game that is gone.
  uint32_t writer_pid;
  uint32_t writer_start_low;   // 76
  uint32_t writer_start_high;  // 80
  uint8_t reserved[1008];      // 84 .. 1091: zero, unused
};
static_assert(sizeof(CaptureInfo) == kCaptureInfoSize);
static_assert(offsetof(CaptureInfo, header_version) == 0);
static_assert(offsetof(CaptureInfo, game_key) == 4);
static_assert(offsetof(CaptureInfo, frame_credit) == 8);
static_assert(offsetof(CaptureInfo, copy_tick) == 12);
static_assert(offsetof(CaptureInfo, probe) == 16);
static_assert(offsetof(CaptureInfo, present_tick) == 20);
static_assert(offsetof(CaptureInfo, width) == 24);
static_assert(offsetof(CaptureInfo, height) == 26);
static_assert(offsetof(CaptureInfo, pitch) == 28);
static_assert(offsetof(CaptureInfo, buffer_seq) == 32);
static_assert(offsetof(CaptureInfo, slot_unit) == 36);
static_assert(offsetof(CaptureInfo, slot) == 40);
static_assert(offsetof(CaptureInfo, status) == 44);
static_assert(offsetof(CaptureInfo, detail) == 48);
static_assert(offsetof(CaptureInfo, audio_ready) == 52);
static_assert(offsetof(CaptureInfo, copy_seq) == 56);
static_assert(offsetof(CaptureInfo, slot_size) == 60);
static_assert(offsetof(CaptureInfo, frame_waiters) == 68);
static_assert(offsetof(CaptureInfo, writer_pid) == 72);
static_assert(offsetof(CaptureInfo, writer_start_low) == 76);
static_assert(offsetof(CaptureInfo, writer_start_high) == 80);
static_assert(offsetof(CaptureInfo, reserved) == 84);

// The `slot_size` word of a frame of `width` x `height`, and back.
inline uint32_t PackSlotSize(uint16_t width, uint16_t height) {
  return uint32_t{width} | uint32_t{height} << 16;
}
inline uint16_t SlotSizeWidth(uint32_t size) {
  return static_cast<uint16_t>(size & 0xFFFF);
}
inline uint16_t SlotSizeHeight(uint32_t size) {
  return static_cast<uint16_t>(size >> 16);
}

// Records the process that writes the block.
inline void StoreWriter(CaptureInfo& info, uint32_t pid, uint64_t start) {
  Store(info.writer_start_low, static_cast<uint32_t>(start));
  Store(info.writer_start_high, static_cast<uint32_t>(start >> 32));
  Store(info.writer_pid, pid);
}
// The recorded writer's start time.
inline uint64_t WriterStart(const CaptureInfo& info) {
  return uint64_t{Load(info.writer_start_high)} << 32 | Load(info.writer_start_low);
}

// Probe values.
inline constexpr uint32_t kProbeAsk = 1;
inline constexpr uint32_t kProbeAnswered = 2;  // D3D9 and GL; D3D11 writes 0

// Stores a status with its detail. Readers may look at any time, so the
// detail goes first and the status last (release): a reader that sees the
// new status sees its detail. (`status` at offset 44 is not 8-byte aligned, so
// the pair cannot be one atomic store.)
inline void StoreStatus(CaptureInfo& info, uint32_t status, uint32_t detail) {
  Store(info.detail, detail);
  Store(info.status, status);
}

// True when the frame a reader took between two loads of `copy_seq` (the
// first before it loaded `slot`, the second after it used the frame) may have
// been overwritten: the writer starts on the slot the reader saw at the
// latest with the second copy after the first load.
inline bool FrameMayBeTorn(uint32_t seq_before, uint32_t seq_after) {
  return static_cast<int32_t>(seq_after - (seq_before | 1u)) >= 2;
}

// ---------------------------------------------------------------------------
// Frame buffer ("%s_%d"): 8 x slot_unit bytes, two slots of 4 x slot_unit.
// Slot n begins at (4n - 4) x slot_unit. A frame is pitch x height bytes from
// the start of its slot (GL: 3 x width x height, bottom row first).

// Largest frame side a writer maps a frame buffer for (and a reader accepts).
inline constexpr uint32_t kMaxFrameSide = 8192;

// slot_unit for a frame of width x height pixels: (w x h) / 5 x 6, division
// first, in 64-bit. Returns 0 for an empty frame or one above the side cap.
inline uint32_t SlotUnitFor(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxFrameSide || height > kMaxFrameSide)
    return 0;
  uint64_t pixels = uint64_t{width} * height;
  return static_cast<uint32_t>(pixels / 5 * 6);
}
inline uint64_t FrameBufferBytes(uint32_t slot_unit) {
  return uint64_t{slot_unit} * 8;
}
inline uint64_t SlotBytes(uint32_t slot_unit) {
  return uint64_t{slot_unit} * 4;
}
inline uint64_t SlotOffset(uint32_t slot, uint32_t slot_unit) {
  return (uint64_t{slot} * 4 - 4) * slot_unit;
}
// The slot a writer fills next: slot 2 when `slot` is 1, else slot 1.
inline uint32_t NextWriteSlot(uint32_t current_slot) {
  return current_slot == 1 ? 2 : 1;
}

// Reader check of a frame against the mapping it really has open: `slot` is 1
// or 2, `slot_unit` matches the mapping size, and rows of `row_bytes` with a
// step of `pitch` stay inside the slot. Everything in 64-bit.
inline bool FrameFitsMapping(uint64_t mapping_size,
                             uint32_t slot,
                             uint32_t slot_unit,
                             uint32_t width,
                             uint32_t height,
                             uint32_t pitch,
                             uint32_t row_bytes) {
  if (slot != 1 && slot != 2)
    return false;
  if (slot_unit == 0 || FrameBufferBytes(slot_unit) > mapping_size)
    return false;
  if (width == 0 || height == 0 || width > kMaxFrameSide || height > kMaxFrameSide)
    return false;
  if (pitch < row_bytes || row_bytes == 0)
    return false;
  uint64_t needed = uint64_t{height - 1} * pitch + row_bytes;
  return needed <= SlotBytes(slot_unit);
}

// Result codes of the frame-buffer routines (writer AcquireFrameBuffer and the
// agent's reader), in `detail` and log lines.
enum FrameBufferCode : uint32_t {
  kFrameBufferBusy = 877,          // call under way (never final)
  kFrameBufferNoBlock = 880,       // no control block, or buffer_seq is -1
  kFrameBufferCreateFailed = 903,  // creating the mapping failed (or the frame is too large)
  kFrameBufferMapFailed = 914,     // mapping the new frame buffer failed
  kFrameBufferNothingYet = 922,    // reader: buffer_seq, slot_unit or slot is 0
  kFrameBufferOpenFailed = 935,    // opening the frame buffer by name failed
  kFrameBufferViewFailed = 945,    // mapping the opened frame buffer failed
  kFrameBufferOk = 950,
};

// ---------------------------------------------------------------------------
// Audio ring ("%s_AUDIO"): 12-byte header and 1 MiB of circular packet data.

inline constexpr uint32_t kAudioRingDataSize = 0x100000;
inline constexpr uint32_t kAudioRingSize = 0x10000C;
inline constexpr int32_t kAudioCreditRefill = 100;

struct AudioRingHeader {
  int32_t credit;        // packets the writer may still add
  uint32_t write_tick;   // tick taken after the last packet was written
  int32_t write_offset;  // 0 .. 0xFFFFF: where the next packet byte goes
};
static_assert(sizeof(AudioRingHeader) == 12);
static_assert(offsetof(AudioRingHeader, credit) == 0);
static_assert(offsetof(AudioRingHeader, write_tick) == 4);
static_assert(offsetof(AudioRingHeader, write_offset) == 8);

inline AudioRingHeader* RingHeader(uint8_t* ring) {
  return reinterpret_cast<AudioRingHeader*>(ring);
}
inline uint8_t* RingData(uint8_t* ring) {
  return ring + sizeof(AudioRingHeader);
}
inline const uint8_t* RingData(const uint8_t* ring) {
  return ring + sizeof(AudioRingHeader);
}

// Result codes of the ring openers (OpenAudioRing / AudioRingView::Open).
enum AudioRingCode : uint32_t {
  kAudioRingOpening = 1005,
  kAudioRingNoName = 1008,
  kAudioRingCreateFailed = 1021,
  kAudioRingMapFailed = 1031,
};

// Packet in the ring data (packets follow each other without gaps and wrap
// byte-wise, so access them only through the copy helpers, never by a cast):
//   0  i32  header length = 26 + cbSize
//   4  i32  frame count
//   8  18 + cbSize bytes: the wave format (below) and its extra bytes
//   26 + cbSize: samples, (bits / 8) x channels x frames bytes
#pragma pack(push, 1)
struct PacketWaveFormat {  // the 18-byte WAVEFORMATEX layout
  uint16_t format_tag;
  uint16_t channels;
  uint32_t samples_per_sec;
  uint32_t avg_bytes_per_sec;
  uint16_t block_align;
  uint16_t bits_per_sample;
  uint16_t extra_size;  // cbSize
};
#pragma pack(pop)
static_assert(sizeof(PacketWaveFormat) == 18);
static_assert(offsetof(PacketWaveFormat, samples_per_sec) == 4);
static_assert(offsetof(PacketWaveFormat, block_align) == 12);
static_assert(offsetof(PacketWaveFormat, extra_size) == 16);

inline constexpr uint32_t kPacketPrefixSize = 8;       // header length + frame count
inline constexpr uint32_t kPacketBaseHeaderSize = 26;  // prefix + the 18-byte format
inline constexpr uint32_t kMaxFormatExtra = 1023;      // writer keeps cbSize below 1024
inline constexpr uint32_t kMaxHeaderRest = 144;        // reader: header length - 4 at most
// Largest packet (header and samples) a writer puts into the ring, so one
// packet can never lap the unread rest.
inline constexpr uint32_t kMaxAudioPacketBytes = 256 * 1024;

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// Sample bytes of a packet: (bits / 8) x channels x frames, division first.
inline uint64_t PacketSampleBytes(const PacketWaveFormat& format, uint32_t frames) {
  return uint64_t{format.bits_per_sample / 8u} * format.channels * frames;
}

// Copies `length` bytes into the ring data at `offset` (taken modulo the ring
// size), wrapping at the end; returns the offset after them.
inline uint32_t RingWrite(uint8_t* data, uint32_t offset, const void* source, uint32_t length) {
  offset %= kAudioRingDataSize;
  const uint8_t* bytes = static_cast<const uint8_t*>(source);
  while (length > 0) {
    uint32_t chunk = kAudioRingDataSize - offset;
    if (chunk > length)
      chunk = length;
    std::memcpy(data + offset, bytes, chunk);
    bytes += chunk;
    length -= chunk;
    offset = (offset + chunk) % kAudioRingDataSize;
  }
  return offset;
}
// Copies `length` bytes out of the ring data from `offset`, wrapping; returns
// the offset after them.
inline uint32_t RingRead(const uint8_t* data, uint32_t offset, void* target, uint32_t length) {
  offset %= kAudioRingDataSize;
  uint8_t* bytes = static_cast<uint8_t*>(target);
  while (length > 0) {
    uint32_t chunk = kAudioRingDataSize - offset;
    if (chunk > length)
      chunk = length;
    std::memcpy(bytes, data + offset, chunk);
    bytes += chunk;
    length -= chunk;
    offset = (offset + chunk) % kAudioRingDataSize;
  }
  return offset;
}

}  // namespace vesk::capture
