#include "capture/audio/audio_hooks.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "capture/module/capture_module.h"
#include "capture/module/com_release.h"
#include "capture/module/hooking.h"
#include "capture/module/module_log.h"
#include "common/src/game_key.h"
#include "common/src/global_code.h"
#include "platform/base/last_error.h"
#include "platform/base/mutex.h"
#include "platform/coreaudio/audioclient.h"
#include "platform/coreaudio/mmdeviceapi.h"

namespace vesk::capture::audio {

namespace {

constexpr int32_t kFamilyK1 = EGT_K1;
constexpr int32_t kFamilyMrrw = EGT_MRRW;
constexpr uint32_t kCandidates = 16;
constexpr uint32_t kPickWords = 64;

// Vtable slots of the hooked methods.
constexpr int kSlotGetBuffer = 3;
constexpr int kSlotReleaseBuffer = 4;
constexpr int kSlotIsFormatSupported = 7;
constexpr int kSlotStop = 11;
constexpr int kSlotGetService = 14;

using GetBufferFn = HRESULT (*)(IAudioRenderClient*, UINT32, BYTE**);
using ReleaseBufferFn = HRESULT (*)(IAudioRenderClient*, UINT32, DWORD);
using GetServiceFn = HRESULT (*)(IAudioClient*, REFIID, void**);
using IsFormatSupportedFn = HRESULT (*)(IAudioClient*,
                                        AUDCLNT_SHAREMODE,
                                        const WAVEFORMATEX*,
                                        WAVEFORMATEX**);
using StopFn = HRESULT (*)(IAudioClient*);

// A cached format: the WAVEFORMATEX with its extra bytes, and the block
// align of the stream buffer it was taken for, which bounds what a packet
// may read from a released buffer. Published through an atomic pointer and
// never freed while hooks may run (old copies are retired until teardown).
struct CachedFormat {
  std::vector<uint8_t> bytes;
  uint32_t buffer_block_align = 0;
  const WAVEFORMATEX& format() const {
    return *reinterpret_cast<const WAVEFORMATEX*>(bytes.data());
  }
};

struct HookEntry {
  void* target = nullptr;  // function, then trampoline
  bool attached = false;
};

std::atomic<Variant> g_variant{Variant::kCommon};
std::atomic<const CachedFormat*> g_format{nullptr};
// Never destroyed (module-wide state outlives the library's C++
// destructors, see capture_module.cc): the lock of the retired formats, the
// client list and the installation.
struct State {
  platform::Mutex mutex;
  std::vector<std::unique_ptr<CachedFormat>> formats RTC_GUARDED_BY(mutex);
  std::vector<IAudioClient*> client_list RTC_GUARDED_BY(mutex);
};
State& S() {
  static auto* state = new State();
  return *state;
}
std::atomic<IAudioRenderClient*> g_picked{nullptr};
std::atomic<IAudioClient*> g_current{nullptr};
std::atomic<bool> g_ring_retry{true};
std::atomic<bool> g_capture_running{false};
std::atomic<bool> g_installed{false};
LogOnce g_too_large_log;

HookEntry g_get_buffer, g_release_buffer, g_get_service, g_is_format_supported, g_stop;

// Trivially destructible on purpose: a thread-local object with a destructor
// would keep the library loaded until every game audio thread has ended.
struct ThreadRecord {
  BYTE* picked_buffer = nullptr;
  UINT32 picked_frames = 0;
  struct Pair {
    IAudioRenderClient* client = nullptr;
    BYTE* buffer = nullptr;
    UINT32 frames = 0;
  } candidates[kCandidates];
};
thread_local ThreadRecord t_record;

template <class Fn>
Fn Real(const HookEntry& entry) {
  return reinterpret_cast<Fn>(std::atomic_ref<void*>(const_cast<void*&>(entry.target)).load());
}

int32_t CurrentFamily() {
  CaptureInfo* info = CurrentCaptureInfo();
  return info ? GameTypeFromKey(static_cast<int32_t>(Load(info->game_key))) : 0;
}

bool IsFloatFormat(const WAVEFORMATEX* format) {
  if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
    return true;
  if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
      format->cbSize < kWaveFormatExtensibleExtraBytes)
    return false;
  const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
  return IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

// The family-6 form: 16-bit PCM. The extensible fields are touched only when
// the format really is extensible (a plain format has no room for them); a
// plain one gets the PCM tag, as a 16-bit float format does not exist.
void MakePcm16(WAVEFORMATEX* format) {
  if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE)
    format->wFormatTag = WAVE_FORMAT_PCM;
  format->wBitsPerSample = 16;
  format->nBlockAlign = static_cast<WORD>(2 * format->nChannels);
  format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      format->cbSize >= kWaveFormatExtensibleExtraBytes) {
    auto* extensible = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format);
    extensible->Samples.wValidBitsPerSample = 16;
    extensible->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  }
}

constexpr int kKeepBits = -1;

// Publishes a copy of `format` (cbSize below 1024) as the cached format;
// `bits` replaces its sample size unless kKeepBits, `pcm16` makes it the
// family-6 form.
void CacheFormat(const WAVEFORMATEX* format, uint32_t buffer_block_align, bool pcm16, int bits) {
  if (format->cbSize >= 1024)
    return;
  auto copy = std::make_unique<CachedFormat>();
  copy->bytes.assign(
      reinterpret_cast<const uint8_t*>(format),
      reinterpret_cast<const uint8_t*>(format) + sizeof(WAVEFORMATEX) + format->cbSize);
  copy->buffer_block_align = buffer_block_align;
  auto* cached = reinterpret_cast<WAVEFORMATEX*>(copy->bytes.data());
  if (pcm16)
    MakePcm16(cached);
  if (bits != kKeepBits)
    cached->wBitsPerSample = static_cast<WORD>(bits);
  platform::MutexLock lock(&S().mutex);
  g_format.store(copy.get(), std::memory_order_release);
  S().formats.push_back(std::move(copy));
}

// The bits per sample of the default render endpoint's device format (0
// when they cannot be read). `log_others` logs every other endpoint passed.
// Returns false when the enumeration itself fails.
bool ReadDeviceBits(IMMDeviceEnumerator* enumerator,
                    const char16_t* default_id,
                    bool log_others,
                    uint16_t* bits) {
  *bits = 0;
  IMMDeviceCollection* devices = nullptr;
  if (FAILED(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &devices)))
    return false;
  UINT count = 0;
  bool ok = SUCCEEDED(devices->GetCount(&count));
  for (UINT i = 0; ok && i < count; ++i) {
    IMMDevice* device = nullptr;
    IMMEndpoint* endpoint = nullptr;
    LPWSTR id = nullptr;
    EDataFlow flow = eRender;
    DWORD state = 0;
    if (FAILED(devices->Item(i, &device)) ||
        FAILED(device->QueryInterface(IID_IMMEndpoint, reinterpret_cast<void**>(&endpoint))) ||
        FAILED(endpoint->GetDataFlow(&flow))) {
      ok = false;
    } else if (SUCCEEDED(device->GetState(&state)) && SUCCEEDED(device->GetId(&id))) {
      const bool is_default = flow == eRender && state == DEVICE_STATE_ACTIVE && default_id &&
                              std::u16string_view(id) == std::u16string_view(default_id);
      if (is_default) {
        IPropertyStore* store = nullptr;
        if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store))) {
          PROPVARIANT value;
          PropVariantInit(&value);
          if (SUCCEEDED(store->GetValue(PKEY_AudioEngine_DeviceFormat, &value)) &&
              value.vt == VT_BLOB && value.blob.cbSize >= sizeof(WAVEFORMATEX) &&
              value.blob.pBlobData) {
            *bits = reinterpret_cast<const WAVEFORMATEX*>(value.blob.pBlobData)->wBitsPerSample;
          }
          PropVariantClear(&value);
          SafeRelease(store);
        }
      } else if (log_others) {
        ModuleLogLine() << "dataFlow:" << flow << ", state:" << state;
      }
    }
    if (id)
      CoTaskMemFree(id);
    SafeRelease(endpoint);
    SafeRelease(device);
  }
  SafeRelease(devices);
  return ok;
}

// ReadDeviceBits for the default render endpoint `device` (found through
// `enumerator`). False when its id cannot be read or the enumeration fails.
bool ReadDefaultDeviceBits(IMMDeviceEnumerator* enumerator,
                           IMMDevice* device,
                           bool log_others,
                           uint16_t* bits) {
  *bits = 0;
  LPWSTR id = nullptr;
  const bool ok = SUCCEEDED(device->GetId(&id)) && ReadDeviceBits(enumerator, id, log_others, bits);
  if (id)
    CoTaskMemFree(id);
  return ok;
}

// The exponent test of the picking rule on the first 64 32-bit words.
bool ExponentsWithin(const BYTE* buffer, uint32_t low, uint32_t high) {
  for (uint32_t i = 0; i < kPickWords; ++i) {
    uint32_t word;
    memcpy(&word, buffer + 4 * i, 4);
    const uint32_t exponent = (word >> 23) & 0xFF;
    if (exponent < low || exponent > high)
      return false;
  }
  return true;
}

bool LooksLikeGameSound(const BYTE* buffer, UINT32 frames, int32_t family, Variant variant) {
  const CachedFormat* cached = g_format.load(std::memory_order_acquire);
  // Never read past the released frames: 64 words need 256 bytes.
  if (cached && uint64_t{frames} * cached->format().nBlockAlign < 4 * kPickWords)
    return false;
  if (variant == Variant::kTS)
    return ExponentsWithin(buffer, 1, 100);
  if (family == kFamilyMrrw) {
    if (!cached)
      return false;
    const WAVEFORMATEX& format = cached->format();
    if (IsFloatFormat(&format) || format.nChannels <= 2)
      return ExponentsWithin(buffer, 1, 100);
    return true;
  }
  return ExponentsWithin(buffer, 112, 127);
}

HRESULT GetBufferHook(IAudioRenderClient* client, UINT32 frames, BYTE** data) {
  HookScope scope;
  const HRESULT hr = Real<GetBufferFn>(g_get_buffer)(client, frames, data);
  if (FAILED(hr) || frames == 0 || !data || !*data)
    return hr;
  ThreadRecord& record = t_record;
  if (client == g_picked.load(std::memory_order_acquire)) {
    record.picked_buffer = *data;
    record.picked_frames = frames;
  } else if (!g_picked.load(std::memory_order_acquire)) {
    for (auto& pair : record.candidates) {
      if (pair.client == nullptr) {
        pair = {client, *data, frames};
        break;
      }
    }
  }
  return hr;
}

void WritePacket(ThreadRecord& record, UINT32 frames, int32_t family, Variant variant) {
  ModuleState& module = Module();
  uint8_t* ring = module.audio_ring.view();
  if (!ring) {
    if (g_ring_retry.exchange(false)) {
      ModuleLogLine() << "abq err, gle:" << module.audio_ring.status();
      ring = module.audio_ring.Open();
    }
    if (!ring)
      return;
  }
  if (Load(RingHeader(ring)->credit) <= 0) {
    if (g_capture_running.exchange(false))
      ModuleLogLine() << "audio capture stop";
    return;
  }
  const CachedFormat* cached = g_format.load(std::memory_order_acquire);
  if (!record.picked_buffer || frames == 0 || frames > record.picked_frames || !cached)
    return;
  const WAVEFORMATEX& format = cached->format();
  const bool bits_ok =
      variant == Variant::kTS || format.wBitsPerSample == 32 || family == kFamilyMrrw;
  if (format.nChannels < 1 || format.nChannels > 8 || !bits_ok || format.cbSize >= 1024)
    return;
  const uint64_t sample_bytes = uint64_t{format.wBitsPerSample / 8u} * format.nChannels * frames;
  // The released buffer holds frames x the stream's block align: never more.
  if (cached->buffer_block_align != 0 &&
      sample_bytes > uint64_t{frames} * cached->buffer_block_align)
    return;
  auto result = module.audio_ring.WritePacket(
      cached->bytes.data(), static_cast<uint32_t>(cached->bytes.size()), frames,
      record.picked_buffer, static_cast<uint32_t>(sample_bytes));
  if (result == AudioRingWriter::WriteResult::kWritten) {
    g_ring_retry = true;
    g_too_large_log.Reset();
    if (!g_capture_running.exchange(true))
      ModuleLogLine() << "audio capture start";
  } else if (result == AudioRingWriter::WriteResult::kTooLarge && g_too_large_log.Fire()) {
    ModuleLogLine() << "audio packet too large," << sample_bytes;
  } else if (result == AudioRingWriter::WriteResult::kNoCredit &&
             g_capture_running.exchange(false)) {
    ModuleLogLine() << "audio capture stop";
  }
}

HRESULT ReleaseBufferHook(IAudioRenderClient* client, UINT32 frames, DWORD flags) {
  HookScope scope;
  const int32_t family = CurrentFamily();
  const Variant variant = g_variant.load();
  ThreadRecord& record = t_record;
  IAudioRenderClient* picked = g_picked.load(std::memory_order_acquire);
  if (!picked) {
    for (auto& pair : record.candidates) {
      if (pair.client != client)
        continue;
      if (frames >= kPickWords && frames <= pair.frames && pair.buffer &&
          LooksLikeGameSound(pair.buffer, frames, family, variant)) {
        g_picked.store(client, std::memory_order_release);
      }
      pair = {};
      break;
    }
  } else if (client == picked) {
    if (flags == 0)
      WritePacket(record, frames, family, variant);
    record.picked_buffer = nullptr;
    record.picked_frames = 0;
  }
  return Real<ReleaseBufferFn>(g_release_buffer)(client, frames, flags);
}

HRESULT IsFormatSupportedHook(IAudioClient* client,
                              AUDCLNT_SHAREMODE mode,
                              const WAVEFORMATEX* format,
                              WAVEFORMATEX** closest) {
  HookScope scope;
  const HRESULT hr =
      Real<IsFormatSupportedFn>(g_is_format_supported)(client, mode, format, closest);
  if ((hr == S_OK || hr == S_FALSE) && format) {
    if (g_variant.load() == Variant::kTS) {
      g_current.store(client);
    } else if (IsFloatFormat(format) || CurrentFamily() == kFamilyMrrw) {
      g_current.store(client);
      platform::MutexLock lock(&S().mutex);
      S().client_list.push_back(client);
    }
  }
  return hr;
}

HRESULT GetServiceHook(IAudioClient* client, REFIID riid, void** service) {
  HookScope scope;
  const HRESULT hr = Real<GetServiceFn>(g_get_service)(client, riid, service);
  if (FAILED(hr) || !service || !*service || !IsEqualIID(riid, IID_IAudioRenderClient) ||
      client != g_current.load())
    return hr;
  WAVEFORMATEX* mix = nullptr;
  if (FAILED(client->GetMixFormat(&mix)) || !mix)
    return hr;
  auto* render = static_cast<IAudioRenderClient*>(*service);
  if (g_variant.load() == Variant::kTS) {
    if (mix->cbSize < 1024) {
      uint16_t bits = 0;
      IMMDeviceEnumerator* enumerator = nullptr;
      IMMDevice* device = nullptr;
      if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                     IID_IMMDeviceEnumerator,
                                     reinterpret_cast<void**>(&enumerator))) &&
          SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
        ReadDefaultDeviceBits(enumerator, device, true, &bits);
      }
      SafeRelease(device);
      SafeRelease(enumerator);
      CacheFormat(mix, mix->nBlockAlign, false, bits);  // 0 when the device bits are unknown
      g_picked.store(render, std::memory_order_release);
    }
  } else {
    const bool mrrw = CurrentFamily() == kFamilyMrrw;
    if ((IsFloatFormat(mix) || mrrw) && mix->cbSize < 1024) {
      // Family 6 is captured as 16-bit PCM, so the cached format says so
      // here as well as after installation.
      CacheFormat(mix, mix->nBlockAlign, mrrw, kKeepBits);
      g_picked.store(render, std::memory_order_release);
    }
  }
  CoTaskMemFree(mix);
  return hr;
}

HRESULT StopHook(IAudioClient* client) {
  HookScope scope;
  IAudioClient* next = nullptr;
  {
    platform::MutexLock lock(&S().mutex);
    for (auto it = S().client_list.begin(); it != S().client_list.end(); ++it) {
      if (*it == client) {
        S().client_list.erase(it);
        if (!S().client_list.empty())
          next = S().client_list.back();
        break;
      }
    }
  }
  if (next) {
    g_current.store(next);
    // Asking for its render client caches its format and picks it (through
    // the GetService hook).
    IAudioRenderClient* render = nullptr;
    if (SUCCEEDED(next->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render))) &&
        render)
      render->Release();
  }
  return Real<StopFn>(g_stop)(client);
}

long Attach(HookEntry& entry, void* function, void* detour) {
  entry.target = function;
  long result = AttachHook(&entry.target, detour);
  entry.attached = result == 0;
  if (!entry.attached)
    entry.target = nullptr;
  return result;
}

void Detach(HookEntry& entry, void* detour) {
  if (!entry.attached)
    return;
  if (DetachHook(&entry.target, detour) == 0) {
    entry.attached = false;
  } else {
    ModuleLogLine() << "audio detach failed";
  }
}

void* Slot(void* object, int slot) {
  return (*reinterpret_cast<void***>(object))[slot];
}

// An installer failure leaves the last error in `detail`, unless `detail`
// belongs to a failure the graphics side reported (the agent logs the two
// together; the audio thread retries every second and would overwrite it).
uint32_t Fail(uint32_t code) {
  if (CaptureInfo* info = CurrentCaptureInfo()) {
    const uint32_t status = Load(info->status);
    const bool graphics_failure =
        (status > CILE_DLL_INIT_ERROR && status < CILE_DLL_INIT_SUCCESS) ||
        (status > CILE_CAPTURE_SUCCESS && status <= CILE_CAPTURE_ERROR_MAX);
    if (!graphics_failure)
      Store(info->detail, platform::GetLastError());
  }
  return code;
}

}  // namespace

uint32_t InstallAudioHooks(Variant variant) {
  g_variant = variant;
  ModuleState& module = Module();
  module.audio_ring.Open();  // the attempt goes on without a ring

  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr))
    return Fail(CILE_AUDIO_INIT_FAILED);
  const int32_t family = CurrentFamily();

  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  WAVEFORMATEX* mix = nullptr;
  uint32_t result = 0;
  auto cleanup = [&] {
    SafeRelease(render);
    if (mix)
      CoTaskMemFree(mix);
    mix = nullptr;
    SafeRelease(client);
    SafeRelease(device);
    SafeRelease(enumerator);
  };

  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator))) ||
      FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
    cleanup();
    return Fail(CILE_AUDIO_INIT_FAILED);
  }
  uint16_t device_bits = 0;
  if (variant == Variant::kTS) {
    if (!ReadDefaultDeviceBits(enumerator, device, false, &device_bits) || device_bits == 0) {
      cleanup();
      return Fail(CILE_AUDIO_INIT_FAILED);
    }
  }
  if (FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&client))) ||
      FAILED(client->GetMixFormat(&mix)) || !mix) {
    cleanup();
    return Fail(CILE_AUDIO_INIT_FAILED);
  }
  if (variant == Variant::kTS) {
    CacheFormat(mix, mix->nBlockAlign, false, device_bits);
  } else {
    const uint32_t block_align = mix->nBlockAlign;
    if (family == kFamilyMrrw)
      MakePcm16(mix);
    if (IsFloatFormat(mix) || family == kFamilyMrrw)
      CacheFormat(mix, block_align, false, kKeepBits);
  }
  if (FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, mix, nullptr)) ||
      FAILED(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render))) ||
      !render) {
    cleanup();
    return Fail(CILE_AUDIO_INIT_FAILED);
  }

  // Each hook in its own transaction, on the entries of the dummy objects,
  // which every client of the process shares.
  platform::MutexLock lock(&S().mutex);
  struct Step {
    HookEntry* entry;
    void* function;
    void* detour;
    bool optional;
  };
  std::vector<Step> steps = {
      {&g_get_buffer, Slot(render, kSlotGetBuffer), reinterpret_cast<void*>(&GetBufferHook), false},
      {&g_release_buffer, Slot(render, kSlotReleaseBuffer),
       reinterpret_cast<void*>(&ReleaseBufferHook), false},
      {&g_get_service, Slot(client, kSlotGetService), reinterpret_cast<void*>(&GetServiceHook),
       false},
  };
  if (variant == Variant::kCommon && family == kFamilyK1)
    steps.push_back({&g_stop, Slot(client, kSlotStop), reinterpret_cast<void*>(&StopHook), true});
  steps.push_back({&g_is_format_supported, Slot(client, kSlotIsFormatSupported),
                   reinterpret_cast<void*>(&IsFormatSupportedHook), false});
  std::vector<Step*> attached;
  for (Step& step : steps) {
    if (step.entry->attached)
      continue;  // the Stop hook of an earlier attempt stays
    if (Attach(*step.entry, step.function, step.detour) == 0) {
      if (!step.optional)
        attached.push_back(&step);
      continue;
    }
    if (step.optional) {
      ModuleLogLine() << "DTCF:" << 735;
      continue;
    }
    for (Step* done : attached)
      Detach(*done->entry, done->detour);
    result = Fail(CILE_DETOUR_TRANSACTION_COMMIT_FAILED);
    break;
  }
  if (result == 0)
    g_installed = true;
  cleanup();
  return result;
}

namespace {

void RunAudioThread(Variant variant, int max_tries, bool log_lines, bool write_ready) {
  for (int tries = 1;; ++tries) {
    if (Stopping())
      return;
    if (InstallAudioHooks(variant) == 0) {
      if (log_lines)
        ModuleLogLine() << "init hook core audio ok";
      if (write_ready) {
        if (CaptureInfo* info = CurrentCaptureInfo())
          Store(info->audio_ready, uint8_t{1});
      }
      return;
    }
    if (log_lines)
      ModuleLogLine() << "init hook core audio fail";
    if (!SleepUnlessStopping(RetryWaitMs(1000)))
      return;
    if (max_tries != 0 && tries >= max_tries)
      break;
  }
  if (write_ready) {
    if (CaptureInfo* info = CurrentCaptureInfo())
      Store(info->audio_ready, uint8_t{0});
  }
}

}  // namespace

void TsAudioThread() {
  RunAudioThread(Variant::kTS, 0, false, false);
}
void MrrwAudioThread() {
  RunAudioThread(Variant::kCommon, 0, true, false);
}
void K2AudioThread() {
  RunAudioThread(Variant::kCommon, 0, false, false);
}
void K1AudioThread() {
  RunAudioThread(Variant::kCommon, 6, false, true);
}

void DetachAudioHooks() {
  platform::MutexLock lock(&S().mutex);
  Detach(g_get_buffer, reinterpret_cast<void*>(&GetBufferHook));
  Detach(g_release_buffer, reinterpret_cast<void*>(&ReleaseBufferHook));
  Detach(g_get_service, reinterpret_cast<void*>(&GetServiceHook));
  Detach(g_stop, reinterpret_cast<void*>(&StopHook));
  Detach(g_is_format_supported, reinterpret_cast<void*>(&IsFormatSupportedHook));
  g_installed = false;
}

void ReleaseAudioState() {
  platform::MutexLock lock(&S().mutex);
  g_format.store(nullptr);
  S().formats.clear();
  S().client_list.clear();
  g_picked.store(nullptr);
  g_current.store(nullptr);
  g_capture_running = false;
  g_ring_retry = true;
}

void* PickedRenderClientForTest() {
  return g_picked.load();
}
bool AudioHooksInstalledForTest() {
  return g_installed.load();
}

}  // namespace vesk::capture::audio
