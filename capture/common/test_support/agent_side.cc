#include "capture/common/test_support/agent_side.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "platform/base/process_info.h"
#include "platform/base/tick.h"
#include "platform/test_support/scratch_dir.h"

namespace vesk::capture::testing {

namespace {

constexpr uint32_t kRegistryBytes = 4096;
constexpr uint32_t kEntryBytes = 128;
constexpr uint32_t kBlockBytes = 1092;
constexpr uint32_t kRingBytes = 0x10000C;
constexpr uint32_t kRingData = 0x100000;

uint32_t LoadU32(const uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
void StoreU32(uint8_t* p, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
}

void RingCopy(const uint8_t* data, uint32_t* offset, void* out, uint32_t length) {
  uint8_t* target = static_cast<uint8_t*>(out);
  for (uint32_t i = 0; i < length; ++i) {
    target[i] = data[*offset];
    *offset = (*offset + 1) % kRingData;
  }
}

}  // namespace

bool CreationTimeWords(uint32_t pid, uint32_t* low, uint32_t* high) {
  uint64_t start = 0;
  if (!platform::GetProcessCreationTime(pid, &start))
    return false;
  *low = static_cast<uint32_t>(start & 0xFFFFFFFFu);
  *high = static_cast<uint32_t>(start >> 32);
  return true;
}

std::unique_ptr<FakeRegistry> FakeRegistry::Create() {
  bool existed = false;
  auto memory = platform::SharedMemory::Create("HVWQPIMM_DATA", kRegistryBytes, &existed);
  if (!memory || existed || memory->size() < kRegistryBytes)
    return nullptr;
  auto registry = std::make_unique<FakeRegistry>();
  registry->memory_ = std::move(memory);
  return registry;
}

void FakeRegistry::WriteEntry(int index,
                              uint32_t pid,
                              uint32_t time_low,
                              uint32_t time_high,
                              const std::string& text) {
  uint8_t* entry = memory_->data() + index * kEntryBytes;
  StoreU32(entry, 0);
  StoreU32(entry + 4, time_low);
  StoreU32(entry + 8, time_high);
  memset(entry + 24, 0, 104);
  // A text that fills the field has no NUL, as a game may write it.
  memcpy(entry + 24, text.data(),  // NOLINT(bugprone-not-null-terminated-result)
         text.size() < 104 ? text.size() : 104);
  StoreU32(entry, pid);
}

void FakeRegistry::WriteEntryFor(int index, uint32_t pid, const std::string& text) {
  uint32_t low = 0, high = 0;
  CreationTimeWords(pid, &low, &high);
  WriteEntry(index, pid, low, high, text);
}

void FakeRegistry::Clear() {
  memset(memory_->data(), 0, kRegistryBytes);
}

std::unique_ptr<AgentSide> AgentSide::Open(const std::string& entry_text) {
  std::string name = entry_text + "_CI";
  auto block = platform::SharedMemory::Open(name);
  if (!block || block->size() < kBlockBytes)
    return nullptr;
  auto side = std::unique_ptr<AgentSide>(new AgentSide());
  side->block_name_ = name;
  side->block_ = std::move(block);
  return side;
}

std::unique_ptr<AgentSide> AgentSide::CreateAsScan(const std::string& entry_text,
                                                   uint32_t game_key) {
  std::string name = entry_text + "_CI";
  bool existed = false;
  auto block = platform::SharedMemory::Create(name, kBlockBytes, &existed);
  if (!block || existed)
    return nullptr;
  memset(block->data(), 0, kBlockBytes);
  StoreU32(block->data(), 40);
  StoreU32(block->data() + 4, game_key);
  auto side = std::unique_ptr<AgentSide>(new AgentSide());
  side->block_name_ = name;
  side->block_ = std::move(block);
  return side;
}

const uint32_t* AgentSide::copy_seq_word() const {
  return reinterpret_cast<const uint32_t*>(block_->data() + 56);
}

uint32_t AgentSide::U32(uint32_t offset) const {
  return LoadU32(block_->data() + offset);
}
uint16_t AgentSide::U16(uint32_t offset) const {
  return __atomic_load_n(reinterpret_cast<const uint16_t*>(block_->data() + offset),
                         __ATOMIC_ACQUIRE);
}
uint8_t AgentSide::audio_ready() const {
  return __atomic_load_n(block_->data() + 52, __ATOMIC_ACQUIRE);
}
void AgentSide::SetU32(uint32_t offset, uint32_t value) {
  StoreU32(block_->data() + offset, value);
}

void AgentSide::Scribble(uint32_t seed) {
  std::mt19937 generator(seed);
  for (uint32_t offset = 8; offset < 60; offset += 4)
    SetU32(offset, static_cast<uint32_t>(generator()));
}
void AgentSide::ClearFrameFields() {
  for (uint32_t offset = 8; offset < 60; offset += 4)
    SetU32(offset, 0);
}

std::optional<Frame> AgentSide::ReadFrame(uint32_t (*row_bytes)(uint32_t width)) {
  // The copy sequence (offset 56) rises by one when a copy begins and by one
  // when it ends. The slot read here is written again only from the second
  // copy that begins after this first load.
  const uint32_t seq_before = U32(56);
  Frame frame;
  frame.copy_tick = copy_tick();
  frame.buffer_seq = buffer_seq();
  frame.slot_unit = slot_unit();
  frame.slot = slot();
  frame.width = width();
  frame.height = height();
  frame.pitch = pitch();
  if (frame.buffer_seq <= 0 || frame.slot_unit == 0 || (frame.slot != 1 && frame.slot != 2))
    return std::nullopt;
  if (const uint32_t size = slot_size(frame.slot); size != 0) {
    frame.width = size & 0xFFFF;
    frame.height = size >> 16;
  }
  if (!frames_ || frames_seq_ != frame.buffer_seq) {
    frames_ = platform::SharedMemory::Open(block_name_ + "_" + std::to_string(frame.buffer_seq));
    frames_seq_ = frame.buffer_seq;
    if (!frames_)
      return std::nullopt;
  }
  const uint64_t unit = frame.slot_unit;
  if (frames_->size() < 8 * unit)
    return std::nullopt;
  const uint64_t row = row_bytes(frame.width);
  const uint64_t step = frame.pitch ? frame.pitch : row;
  if (frame.width == 0 || frame.height == 0 || step < row)
    return std::nullopt;
  if ((frame.height - 1) * step + row > 4 * unit)
    return std::nullopt;
  const uint8_t* base = frames_->data() + (4 * uint64_t{frame.slot} - 4) * unit;
  frame.bytes.resize(row * frame.height);
  for (uint32_t y = 0; y < frame.height; ++y)
    memcpy(frame.bytes.data() + y * row, base + y * step, row);
  const uint32_t next_copy_into_this_slot = (seq_before | 1u) + 2;
  if (static_cast<int32_t>(U32(56) - next_copy_into_this_slot) >= 0) {
    torn_ = true;  // overwritten while it was read: the caller reads a later one
    return std::nullopt;
  }
  return frame;
}

std::optional<Frame> AgentSide::WaitFrame(uint32_t (*row_bytes)(uint32_t width),
                                          void (*pump)(void*),
                                          void* pump_arg,
                                          std::chrono::milliseconds limit) {
  const uint32_t start = platform::GetTickCount();
  const uint32_t timeout_ms = static_cast<uint32_t>(limit.count());
  const uint32_t seen = copy_tick();
  for (;;) {
    SetFrameCredit(5);
    if (pump)
      pump(pump_arg);
    const uint32_t tick = copy_tick();
    if (tick != seen && tick != 0) {
      // A read slower than two copies (a loaded machine) sees its slot
      // overwritten: the credit is taken away, so the module stops after the
      // copy it may be in, and the newest frame is read again.
      for (int attempt = 0; attempt < 20; ++attempt) {
        last_copy_tick_ = copy_tick();
        torn_ = false;
        auto frame = ReadFrame(row_bytes);
        if (!torn_)
          return frame;
        SetFrameCredit(0);
        platform::SleepMs(20);
      }
      return std::nullopt;
    }
    if (platform::GetTickCount() - start > timeout_ms)
      return std::nullopt;
    if (!pump)
      platform::SleepMs(5);
  }
}

bool AgentSide::OpenRing() {
  if (ring_)
    return true;
  bool existed = false;
  ring_ = platform::SharedMemory::Create(block_name_ + "_AUDIO", kRingBytes, &existed);
  if (!ring_ || ring_->size() < kRingBytes) {
    ring_.reset();
    return false;
  }
  read_offset_ = LoadU32(ring_->data() + 8) % kRingData;
  return true;
}

void AgentSide::SetAudioCredit(int32_t credit) {
  StoreU32(ring_->data(), static_cast<uint32_t>(credit));
}
void AgentSide::ScribbleRingOffset(int32_t offset) {
  StoreU32(ring_->data() + 8, static_cast<uint32_t>(offset));
  read_offset_ = 0;  // a writer that finds no sound offset starts the data over
}
int32_t AgentSide::audio_credit() const {
  return static_cast<int32_t>(LoadU32(ring_->data()));
}
uint32_t AgentSide::ring_write_tick() const {
  return LoadU32(ring_->data() + 4);
}

std::vector<AudioPacket> AgentSide::ReadPackets() {
  std::vector<AudioPacket> packets;
  if (!ring_)
    return packets;
  const uint32_t end = LoadU32(ring_->data() + 8);
  if (end >= kRingData)
    return packets;
  const uint8_t* data = ring_->data() + 12;
  while (read_offset_ != end && packets.size() < 1000) {
    uint32_t at = read_offset_;
    int32_t header_length = 0, frames = 0;
    RingCopy(data, &at, &header_length, 4);
    RingCopy(data, &at, &frames, 4);
    if (header_length < 26 || header_length - 4 > 144 || frames <= 0)
      break;
    AudioPacket packet;
    uint8_t format[18];
    RingCopy(data, &at, format, 18);
    memcpy(&packet.format_tag, format, 2);
    memcpy(&packet.channels, format + 2, 2);
    memcpy(&packet.rate, format + 4, 4);
    memcpy(&packet.avg_bytes, format + 8, 4);
    memcpy(&packet.block_align, format + 12, 2);
    memcpy(&packet.bits, format + 14, 2);
    memcpy(&packet.extra_size, format + 16, 2);
    if (packet.extra_size != static_cast<uint32_t>(header_length - 26))
      break;
    packet.extra.resize(packet.extra_size);
    RingCopy(data, &at, packet.extra.data(), packet.extra_size);
    packet.frames = static_cast<uint32_t>(frames);
    const uint64_t sample_bytes = uint64_t{packet.bits / 8u} * packet.channels * packet.frames;
    if (sample_bytes > kRingData)
      break;
    packet.samples.resize(sample_bytes);
    RingCopy(data, &at, packet.samples.data(), static_cast<uint32_t>(sample_bytes));
    read_offset_ = at;
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace vesk::capture::testing

namespace vesk::capture::testing {

std::string UseFreshTempDir() {
  // The folders made here, removed with all they hold when the test program
  // ends (not when a child it forked does).
  static std::vector<std::string>* made = nullptr;
  static pid_t maker = 0;
  std::string path = vesk::test::TempRoot() + "/vesk-capture-test-XXXXXX";
  if (!mkdtemp(path.data()))
    path = vesk::test::TempRoot();
  setenv("VESK_TEMP_DIR", path.c_str(), 1);
  // Shared-memory objects of this test apart from those of tests running
  // beside it (children inherit both).
  setenv("VESK_SHM_NAMESPACE", path.substr(path.rfind('/') + 1).c_str(), 1);
  if (!made) {
    made = new std::vector<std::string>;
    maker = getpid();
    // What a killed game left in that namespace goes with the test, as the
    // agent's sweep would take it.
    std::atexit([] {
      if (getpid() != maker)
        return;
      platform::SweepUnheldObjects();
      rmdir(platform::SharedMemoryFolder().c_str());
      for (const std::string& dir : *made) {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
      }
    });
  }
  if (path != vesk::test::TempRoot())
    made->push_back(path);
  return path + "/";
}

void UseFreshTempDirOnce() {
  static const std::string dir = UseFreshTempDir();
}

std::string ReadFileText(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file)
    return {};
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
    text.append(buffer, n);
  fclose(file);
  return text;
}

std::string ModuleLogText(const std::string& label, uint32_t pid) {
  const char* dir = getenv("VESK_TEMP_DIR");
  if (!dir)
    return {};
  return ReadFileText(std::string(dir) + "/vlog" + label + "_" + std::to_string(pid) + ".log");
}

std::string ModuleLogText(const std::string& label) {
  return ModuleLogText(label, platform::CurrentProcessId());
}

}  // namespace vesk::capture::testing
