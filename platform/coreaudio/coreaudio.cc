// Software Core Audio: a list of endpoints with mix and device formats, the
// device enumerator class, audio clients whose streams a software engine
// consumes at the mix rate, and render clients. Every byte a render client
// releases is recorded, so tests can check what reached the "speakers".

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/com/combase.h"
#include "platform/com/failure_switch.h"
#include "platform/com/propvariant.h"
#include "platform/com/ref_count.h"
#include "platform/coreaudio/audioclient.h"
#include "platform/coreaudio/coreaudio_test_control.h"
#include "platform/coreaudio/mmdeviceapi.h"
#include "platform/coreaudio/mmreg.h"

namespace vesk::platform {
namespace {

constexpr int kCalls = 13;                        // VeskAudioCall values
constexpr REFERENCE_TIME kDevicePeriod = 100000;  // 10 ms
constexpr REFERENCE_TIME kMinimumPeriod = 30000;  // 3 ms
constexpr uint64_t kDefaultRecordLimit = 32ull << 20;
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005u)

using FormatBytes = std::vector<uint8_t>;

struct EndpointData {
  std::u16string id;
  std::u16string name;
  EDataFlow flow = eRender;
  DWORD state = DEVICE_STATE_ACTIVE;
  FormatBytes mix_format;
  FormatBytes device_format;  // empty: no device-format value
};
using EndpointPtr = std::shared_ptr<const EndpointData>;

size_t FormatSize(const WAVEFORMATEX* format) {
  return sizeof(WAVEFORMATEX) + format->cbSize;
}

FormatBytes CopyFormat(const WAVEFORMATEX* format) {
  if (format == nullptr)
    return {};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(format);
  return FormatBytes(bytes, bytes + FormatSize(format));
}

const WAVEFORMATEX* AsFormat(const FormatBytes& bytes) {
  return reinterpret_cast<const WAVEFORMATEX*>(bytes.data());
}

// An extensible format (or a plain one when `extensible` is false).
FormatBytes MakeFormat(bool is_float,
                       WORD bits,
                       WORD valid_bits,
                       WORD channels,
                       DWORD rate,
                       bool extensible) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag =
      extensible ? WAVE_FORMAT_EXTENSIBLE : (is_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.cbSize = extensible ? kWaveFormatExtensibleExtraBytes : 0;
  f.Samples.wValidBitsPerSample = valid_bits;
  f.dwChannelMask = channels == 1   ? KSAUDIO_SPEAKER_MONO
                    : channels == 2 ? KSAUDIO_SPEAKER_STEREO
                    : channels == 6 ? KSAUDIO_SPEAKER_5POINT1
                                    : 0;
  f.SubFormat = is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return CopyFormat(&f.Format);
}

// VESK_COREAUDIO_MIX: "<float|pcm16|pcm24in32|plainfloat>[:<channels>[:<rate>]]".
FormatBytes MixFormatFromText(const char* text) {
  std::string kind = "float";
  long channels = 2, rate = 48000;
  if (text != nullptr && *text != '\0') {
    std::string s(text);
    size_t c1 = s.find(':');
    kind = s.substr(0, c1);
    if (c1 != std::string::npos) {
      channels = std::strtol(s.c_str() + c1 + 1, nullptr, 10);
      size_t c2 = s.find(':', c1 + 1);
      if (c2 != std::string::npos)
        rate = std::strtol(s.c_str() + c2 + 1, nullptr, 10);
    }
  }
  if (channels < 1 || channels > 8)
    channels = 2;
  if (rate < 8000 || rate > 384000)
    rate = 48000;
  WORD ch = static_cast<WORD>(channels);
  DWORD r = static_cast<DWORD>(rate);
  if (kind == "pcm16")
    return MakeFormat(false, 16, 16, ch, r, true);
  if (kind == "pcm24in32")
    return MakeFormat(false, 32, 24, ch, r, true);
  if (kind == "plainfloat")
    return MakeFormat(true, 32, 32, ch, r, false);
  return MakeFormat(true, 32, 32, ch, r, true);
}

std::vector<EndpointPtr> DefaultEndpoints() {
  auto speakers = std::make_shared<EndpointData>();
  speakers->id = u"{0.0.0.00000000}.{6c1e6b4a-0000-4000-8000-000000000001}";
  speakers->name = u"Speakers (Vesk Audio)";
  speakers->flow = eRender;
  speakers->mix_format = MixFormatFromText(std::getenv("VESK_COREAUDIO_MIX"));
  speakers->device_format = MakeFormat(false, 16, 16, 2, 48000, true);
  auto headphones = std::make_shared<EndpointData>();
  headphones->id = u"{0.0.0.00000000}.{6c1e6b4a-0000-4000-8000-000000000002}";
  headphones->name = u"Headphones (Vesk Audio)";
  headphones->flow = eRender;
  headphones->state = DEVICE_STATE_UNPLUGGED;
  headphones->mix_format = MakeFormat(true, 32, 32, 2, 44100, true);
  headphones->device_format = MakeFormat(false, 24, 24, 2, 44100, true);
  auto microphone = std::make_shared<EndpointData>();
  microphone->id = u"{0.0.1.00000000}.{6c1e6b4a-0000-4000-8000-000000000003}";
  microphone->name = u"Microphone (Vesk Audio)";
  microphone->flow = eCapture;
  microphone->mix_format = MakeFormat(true, 32, 32, 1, 48000, true);
  microphone->device_format = MakeFormat(false, 16, 16, 1, 48000, true);
  return {speakers, headphones, microphone};
}

struct Knobs {
  FailureSwitch calls[kCalls];
  Mutex mutex;
  std::vector<EndpointPtr> endpoints RTC_GUARDED_BY(mutex) = DefaultEndpoints();
  std::atomic<bool> manual_clock{false};
  std::atomic<uint64_t> manual_ns{0};
  std::atomic<uint64_t> record_limit{kDefaultRecordLimit};
  std::atomic<uint64_t> releases{0};
  std::atomic<int64_t> live_objects{0};

  std::vector<EndpointPtr> Endpoints() {
    MutexLock lock(&mutex);
    return endpoints;
  }
};

Knobs& K() {
  static Knobs* knobs = new Knobs();  // never destroyed: used until the process ends
  return *knobs;
}

bool Fail(VeskAudioCall call, HRESULT* hr) {
  return K().calls[call].Take(hr);
}

uint64_t NowNs() {
  if (K().manual_clock.load())
    return K().manual_ns.load();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Counts the objects of this library that are alive (for leak tests).
class LiveCounter {
 public:
  LiveCounter() { K().live_objects.fetch_add(1); }
  ~LiveCounter() { K().live_objects.fetch_sub(1); }
  LiveCounter(const LiveCounter&) = delete;
  LiveCounter& operator=(const LiveCounter&) = delete;
};

// The sample type of a format: 1 PCM, 3 float, 0 neither (or malformed).
WORD SampleType(const WAVEFORMATEX* f) {
  if (f->wFormatTag == WAVE_FORMAT_PCM || f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    return f->wFormatTag;
  }
  if (f->wFormatTag != WAVE_FORMAT_EXTENSIBLE || f->cbSize < kWaveFormatExtensibleExtraBytes) {
    return 0;
  }
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
  if (x->Samples.wValidBitsPerSample > f->wBitsPerSample)
    return 0;
  if (IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
    return WAVE_FORMAT_PCM;
  if (IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
    return WAVE_FORMAT_IEEE_FLOAT;
  return 0;
}

// Whether the shared-mode engine takes `f`: S_OK as it is, S_FALSE only
// with another rate or channel count than the mix format, or
// AUDCLNT_E_UNSUPPORTED_FORMAT.
HRESULT CheckFormat(const WAVEFORMATEX* f, const WAVEFORMATEX* mix) {
  WORD type = SampleType(f);
  bool bits_ok =
      type == WAVE_FORMAT_PCM
          ? (f->wBitsPerSample == 16 || f->wBitsPerSample == 24 || f->wBitsPerSample == 32)
          : (type == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32);
  if (!bits_ok || f->nChannels == 0 || f->nChannels > 8 || f->nSamplesPerSec < 8000 ||
      f->nSamplesPerSec > 384000 || f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 ||
      f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign) {
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  if (f->nChannels != mix->nChannels || f->nSamplesPerSec != mix->nSamplesPerSec)
    return S_FALSE;
  return S_OK;
}

WAVEFORMATEX* TaskCopy(const FormatBytes& bytes) {
  auto* out = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(bytes.size()));
  if (out != nullptr)
    std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

class AudioClient;

// The render service of one audio client. It is part of its client (same
// lifetime; its references are the client's), so every GetService of a
// client answers the same render client.
class RenderClient final : public IAudioRenderClient {
 public:
  explicit RenderClient(AudioClient* client) : client_(client) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IAudioRenderClient>(this, riid, object, {IID_IUnknown, IID_IAudioRenderClient});
  }
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetBuffer(UINT32 frames, BYTE** data) override;
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) override;

 private:
  AudioClient* client_;
};

class AudioClient final : public ComObject<AudioClient, IAudioClient> {
  friend class ComObject<AudioClient, IAudioClient>;

 public:
  explicit AudioClient(EndpointPtr endpoint) : endpoint_(std::move(endpoint)), render_(this) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IAudioClient>(this, riid, object, {IID_IUnknown, IID_IAudioClient});
  }

  HRESULT Initialize(AUDCLNT_SHAREMODE mode,
                     DWORD stream_flags,
                     REFERENCE_TIME buffer_duration,
                     REFERENCE_TIME periodicity,
                     const WAVEFORMATEX* format,
                     LPCGUID session) override;
  HRESULT GetBufferSize(UINT32* frames) override {
    if (frames == nullptr)
      return E_POINTER;
    MutexLock lock(&mutex_);
    if (!initialized_)
      return AUDCLNT_E_NOT_INITIALIZED;
    *frames = buffer_frames_;
    return S_OK;
  }
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
    if (latency == nullptr)
      return E_POINTER;
    MutexLock lock(&mutex_);
    if (!initialized_)
      return AUDCLNT_E_NOT_INITIALIZED;
    *latency = kDevicePeriod;
    return S_OK;
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    if (frames == nullptr)
      return E_POINTER;
    MutexLock lock(&mutex_);
    if (!initialized_)
      return AUDCLNT_E_NOT_INITIALIZED;
    Consume();
    *frames = queued_;
    return S_OK;
  }
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode,
                            const WAVEFORMATEX* format,
                            WAVEFORMATEX** closest) override;
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    if (format != nullptr)
      *format = nullptr;
    HRESULT hr;
    if (Fail(kVeskAudioGetMixFormat, &hr))
      return hr;
    if (format == nullptr)
      return E_POINTER;
    *format = TaskCopy(endpoint_->mix_format);
    return *format ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override {
    if (default_period == nullptr && minimum_period == nullptr)
      return E_POINTER;
    if (default_period)
      *default_period = kDevicePeriod;
    if (minimum_period)
      *minimum_period = kMinimumPeriod;
    return S_OK;
  }
  HRESULT Start() override {
    HRESULT hr;
    if (Fail(kVeskAudioStart, &hr))
      return hr;
    MutexLock lock(&mutex_);
    if (!initialized_)
      return AUDCLNT_E_NOT_INITIALIZED;
    if (running_)
      return AUDCLNT_E_NOT_STOPPED;
    running_ = true;
    run_origin_ns_ = NowNs();
    run_frames_ = 0;
    return S_OK;
  }
  HRESULT Stop() override;
  HRESULT Reset() override {
    MutexLock lock(&mutex_);
    if (!initialized_)
      return AUDCLNT_E_NOT_INITIALIZED;
    if (running_)
      return AUDCLNT_E_NOT_STOPPED;
    if (pending_)
      return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    queued_ = 0;
    return S_OK;
  }
  HRESULT SetEventHandle(HANDLE event) override {
    MutexLock lock(&mutex_);
    if (!initialized_)
      return AUDCLNT_E_NOT_INITIALIZED;
    if (!(stream_flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) {
      return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    }
    if (event == nullptr)
      return E_INVALIDARG;
    return S_OK;  // the software engine never signals: callers poll the padding
  }
  HRESULT GetService(REFIID riid, void** service) override;

  // Render-client side, under the client's lock.
  HRESULT LockedGetBuffer(UINT32 frames, BYTE** data) RTC_REQUIRES(mutex_);
  HRESULT LockedReleaseBuffer(UINT32 frames, DWORD flags) RTC_REQUIRES(mutex_);
  Mutex& mutex() RTC_RETURN_CAPABILITY(mutex_) { return mutex_; }

  uint64_t RecordedBytes() {
    MutexLock lock(&mutex_);
    return recorded_total_;
  }
  uint64_t CopyRecorded(uint64_t offset, void* out, uint64_t size) {
    MutexLock lock(&mutex_);
    if (offset >= record_.size())
      return 0;
    uint64_t n = std::min<uint64_t>(size, record_.size() - offset);
    std::memcpy(out, record_.data() + offset, n);
    return n;
  }
  uint64_t ConsumedFrames() {
    MutexLock lock(&mutex_);
    if (initialized_)
      Consume();
    return consumed_total_;
  }

 private:
  ~AudioClient() = default;

  // The engine: while running, it takes frames at the stream's rate; when
  // the queue runs dry it plays silence and its clock moves on.
  void Consume() RTC_REQUIRES(mutex_) {
    if (!running_)
      return;
    uint64_t elapsed = NowNs() - run_origin_ns_;
    uint64_t due = elapsed * rate_ / 1000000000ull;
    uint64_t take = std::min<uint64_t>(queued_, due - run_frames_);
    queued_ -= static_cast<UINT32>(take);
    consumed_total_ += take;
    run_frames_ = due;
  }

  LiveCounter live_;
  EndpointPtr endpoint_;
  RenderClient render_;
  Mutex mutex_;
  bool initialized_ RTC_GUARDED_BY(mutex_) = false;
  DWORD stream_flags_ RTC_GUARDED_BY(mutex_) = 0;
  FormatBytes format_ RTC_GUARDED_BY(mutex_);
  UINT32 block_align_ RTC_GUARDED_BY(mutex_) = 0;
  uint64_t rate_ RTC_GUARDED_BY(mutex_) = 0;
  UINT32 buffer_frames_ RTC_GUARDED_BY(mutex_) = 0;
  std::vector<uint8_t> buffer_
      RTC_GUARDED_BY(mutex_);  // two buffer lengths, so a request never wraps
  uint64_t write_frames_ RTC_GUARDED_BY(mutex_) =
      0;                                         // frames released so far (position in the buffer)
  UINT32 queued_ RTC_GUARDED_BY(mutex_) = 0;     // padding: released, not yet consumed
  bool pending_ RTC_GUARDED_BY(mutex_) = false;  // a GetBuffer waits for its ReleaseBuffer
  UINT32 pending_frames_ RTC_GUARDED_BY(mutex_) = 0;
  bool running_ RTC_GUARDED_BY(mutex_) = false;
  uint64_t run_origin_ns_ RTC_GUARDED_BY(mutex_) = 0;
  uint64_t run_frames_ RTC_GUARDED_BY(mutex_) =
      0;  // frames the engine's clock has passed since Start
  uint64_t consumed_total_ RTC_GUARDED_BY(mutex_) = 0;
  std::vector<uint8_t> record_ RTC_GUARDED_BY(mutex_);
  uint64_t recorded_total_ RTC_GUARDED_BY(mutex_) = 0;
};

ULONG RenderClient::AddRef() {
  return client_->AddRef();
}
ULONG RenderClient::Release() {
  return client_->Release();
}

// Hands out room in the stream buffer. Kept out of line and shared by every
// render client, so that one patch of this code sees every client.
__attribute__((noinline)) HRESULT RenderClient::GetBuffer(UINT32 frames, BYTE** data) {
  if (data != nullptr)
    *data = nullptr;
  HRESULT hr;
  if (Fail(kVeskAudioGetBuffer, &hr))
    return hr;
  if (data == nullptr)
    return E_POINTER;
  MutexLock lock(&client_->mutex());
  return client_->LockedGetBuffer(frames, data);
}

// Queues the frames written into the room GetBuffer handed out. Out of line
// and shared by every render client, like GetBuffer.
__attribute__((noinline)) HRESULT RenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) {
  HRESULT hr;
  if (Fail(kVeskAudioReleaseBuffer, &hr))
    return hr;
  if (flags & ~(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT |
                AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR)) {
    return E_INVALIDARG;
  }
  MutexLock lock(&client_->mutex());
  hr = client_->LockedReleaseBuffer(frames, flags);
  if (SUCCEEDED(hr) && frames > 0)
    K().releases.fetch_add(1);
  return hr;
}

HRESULT AudioClient::Initialize(AUDCLNT_SHAREMODE mode,
                                DWORD stream_flags,
                                REFERENCE_TIME buffer_duration,
                                REFERENCE_TIME /*periodicity*/,
                                const WAVEFORMATEX* format,
                                LPCGUID /*session*/) {
  HRESULT hr;
  if (Fail(kVeskAudioInitialize, &hr))
    return hr;
  if (format == nullptr)
    return E_POINTER;
  if (mode != AUDCLNT_SHAREMODE_SHARED && mode != AUDCLNT_SHAREMODE_EXCLUSIVE) {
    return E_INVALIDARG;
  }
  MutexLock lock(&mutex_);
  if (initialized_)
    return AUDCLNT_E_ALREADY_INITIALIZED;
  hr = CheckFormat(format, AsFormat(endpoint_->mix_format));
  if (FAILED(hr))
    return hr;
  // The shared engine converts rate and channels only when asked to.
  if (hr == S_FALSE && mode == AUDCLNT_SHAREMODE_SHARED &&
      !(stream_flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM)) {
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  if (buffer_duration < 0)
    return E_INVALIDARG;
  REFERENCE_TIME duration = std::max(buffer_duration, kDevicePeriod);
  if (duration > 20000000)
    return AUDCLNT_E_BUFFER_SIZE_ERROR;  // more than 2 s
  format_ = CopyFormat(format);
  block_align_ = format->nBlockAlign;
  rate_ = format->nSamplesPerSec;
  buffer_frames_ = static_cast<UINT32>((uint64_t(duration) * rate_ + 9999999) / 10000000);
  buffer_.assign(size_t{buffer_frames_} * 2 * block_align_, 0);
  stream_flags_ = stream_flags;
  initialized_ = true;
  return S_OK;
}

HRESULT AudioClient::IsFormatSupported(AUDCLNT_SHAREMODE mode,
                                       const WAVEFORMATEX* format,
                                       WAVEFORMATEX** closest) {
  if (closest != nullptr)
    *closest = nullptr;
  HRESULT hr;
  if (Fail(kVeskAudioIsFormatSupported, &hr))
    return hr;
  if (format == nullptr)
    return E_POINTER;
  MutexLock lock(&mutex_);
  const WAVEFORMATEX* mix = AsFormat(endpoint_->mix_format);
  if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
    hr = CheckFormat(format, mix);
    return FAILED(hr) ? hr : S_OK;
  }
  if (mode != AUDCLNT_SHAREMODE_SHARED)
    return E_INVALIDARG;
  if (closest == nullptr)
    return E_POINTER;
  hr = CheckFormat(format, mix);
  if (hr == S_FALSE) {
    *closest = TaskCopy(endpoint_->mix_format);
    if (*closest == nullptr)
      return E_OUTOFMEMORY;
  }
  return hr;
}

// Stops the engine taking frames. Out of line, shared by every client.
__attribute__((noinline)) HRESULT AudioClient::Stop() {
  HRESULT hr;
  if (Fail(kVeskAudioStop, &hr))
    return hr;
  MutexLock lock(&mutex_);
  if (!initialized_)
    return AUDCLNT_E_NOT_INITIALIZED;
  if (!running_)
    return S_FALSE;
  Consume();
  running_ = false;
  return S_OK;
}

// Hands out the client's services. Out of line, shared by every client.
__attribute__((noinline)) HRESULT AudioClient::GetService(REFIID riid, void** service) {
  if (service != nullptr)
    *service = nullptr;
  HRESULT hr;
  if (Fail(kVeskAudioGetService, &hr))
    return hr;
  if (service == nullptr)
    return E_POINTER;
  MutexLock lock(&mutex_);
  if (!initialized_)
    return AUDCLNT_E_NOT_INITIALIZED;
  if (IsEqualIID(riid, IID_IAudioRenderClient)) {
    if (endpoint_->flow != eRender)
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    return HandOut(static_cast<IAudioRenderClient*>(&render_), service);
  }
  return E_NOINTERFACE;
}

HRESULT AudioClient::LockedGetBuffer(UINT32 frames, BYTE** data) {
  if (!initialized_)
    return AUDCLNT_E_NOT_INITIALIZED;
  if (pending_)
    return AUDCLNT_E_OUT_OF_ORDER;
  Consume();
  if (frames > buffer_frames_ - queued_)
    return AUDCLNT_E_BUFFER_TOO_LARGE;
  pending_ = true;
  pending_frames_ = frames;
  if (frames == 0)
    return S_OK;
  *data = &buffer_[(write_frames_ % buffer_frames_) * block_align_];
  return S_OK;
}

HRESULT AudioClient::LockedReleaseBuffer(UINT32 frames, DWORD flags) {
  if (!initialized_)
    return AUDCLNT_E_NOT_INITIALIZED;
  if (!pending_)
    return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  if (frames > pending_frames_)
    return AUDCLNT_E_INVALID_SIZE;
  uint8_t* region = &buffer_[(write_frames_ % buffer_frames_) * block_align_];
  size_t bytes = size_t{frames} * block_align_;
  if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
    std::memset(region, 0, bytes);
  uint64_t limit = K().record_limit.load();
  if (record_.size() < limit) {
    size_t keep = static_cast<size_t>(std::min<uint64_t>(bytes, limit - record_.size()));
    record_.insert(record_.end(), region, region + keep);
  }
  recorded_total_ += bytes;
  write_frames_ += frames;
  queued_ += frames;
  pending_ = false;
  pending_frames_ = 0;
  return S_OK;
}

class PropertyStore final : public ComObject<PropertyStore, IPropertyStore> {
  friend class ComObject<PropertyStore, IPropertyStore>;

 public:
  explicit PropertyStore(EndpointPtr endpoint) : endpoint_(std::move(endpoint)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IPropertyStore>(this, riid, object, {IID_IUnknown, IID_IPropertyStore});
  }
  HRESULT GetCount(DWORD* count) override {
    if (count == nullptr)
      return E_POINTER;
    *count = endpoint_->device_format.empty() ? 1 : 2;
    return S_OK;
  }
  HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
    if (key == nullptr)
      return E_POINTER;
    if (index == 0) {
      *key = PKEY_Device_FriendlyName;
    } else if (index == 1 && !endpoint_->device_format.empty()) {
      *key = PKEY_AudioEngine_DeviceFormat;
    } else {
      return E_INVALIDARG;
    }
    return S_OK;
  }
  HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (value == nullptr)
      return E_POINTER;
    PropVariantInit(value);
    HRESULT hr;
    if (Fail(kVeskAudioGetValue, &hr))
      return hr;
    auto same = [&key](const PROPERTYKEY& other) {
      return IsEqualGUID(key.fmtid, other.fmtid) && key.pid == other.pid;
    };
    if (same(PKEY_AudioEngine_DeviceFormat) && !endpoint_->device_format.empty()) {
      const FormatBytes& bytes = endpoint_->device_format;
      value->blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size()));
      if (value->blob.pBlobData == nullptr)
        return E_OUTOFMEMORY;
      std::memcpy(value->blob.pBlobData, bytes.data(), bytes.size());
      value->blob.cbSize = static_cast<ULONG>(bytes.size());
      value->vt = VT_BLOB;
    } else if (same(PKEY_Device_FriendlyName)) {
      const std::u16string& name = endpoint_->name;
      value->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(WCHAR)));
      if (value->pwszVal == nullptr)
        return E_OUTOFMEMORY;
      std::memcpy(value->pwszVal, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
      value->vt = VT_LPWSTR;
    }
    return S_OK;
  }
  HRESULT SetValue(REFPROPERTYKEY, const PROPVARIANT*) override { return STG_E_ACCESSDENIED; }
  HRESULT Commit() override { return STG_E_ACCESSDENIED; }

 private:
  ~PropertyStore() = default;

  LiveCounter live_;
  EndpointPtr endpoint_;
};

class Endpoint final : public ComObject<Endpoint, IMMDevice>, public IMMEndpoint {
  friend class ComObject<Endpoint, IMMDevice>;

 public:
  explicit Endpoint(EndpointPtr data) : data_(std::move(data)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IMMEndpoint)) {
      return QueryAs<IMMEndpoint>(this, riid, object, {IID_IMMEndpoint});
    }
    return QueryAs<IMMDevice>(this, riid, object, {IID_IUnknown, IID_IMMDevice});
  }
  // One count for both interfaces.
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }

  HRESULT Activate(REFIID riid,
                   DWORD /*context*/,
                   PROPVARIANT* /*params*/,
                   void** object) override {
    if (object != nullptr)
      *object = nullptr;
    HRESULT hr;
    if (Fail(kVeskAudioActivate, &hr))
      return hr;
    if (object == nullptr)
      return E_POINTER;
    if (data_->state != DEVICE_STATE_ACTIVE)
      return AUDCLNT_E_DEVICE_INVALIDATED;
    if (!IsEqualIID(riid, IID_IAudioClient) && !IsEqualIID(riid, IID_IUnknown)) {
      return E_NOINTERFACE;
    }
    *object = static_cast<IAudioClient*>(new AudioClient(data_));
    return S_OK;
  }
  HRESULT OpenPropertyStore(DWORD /*access*/, IPropertyStore** store) override {
    if (store != nullptr)
      *store = nullptr;
    HRESULT hr;
    if (Fail(kVeskAudioOpenPropertyStore, &hr))
      return hr;
    if (store == nullptr)
      return E_POINTER;
    *store = new PropertyStore(data_);
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (id == nullptr)
      return E_POINTER;
    size_t bytes = (data_->id.size() + 1) * sizeof(WCHAR);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*id == nullptr)
      return E_OUTOFMEMORY;
    std::memcpy(*id, data_->id.c_str(), bytes);
    return S_OK;
  }
  HRESULT GetState(DWORD* state) override {
    if (state == nullptr)
      return E_POINTER;
    *state = data_->state;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow* flow) override {
    if (flow == nullptr)
      return E_POINTER;
    *flow = data_->flow;
    return S_OK;
  }

 private:
  ~Endpoint() = default;

  LiveCounter live_;
  EndpointPtr data_;
};

class Collection final : public ComObject<Collection, IMMDeviceCollection> {
  friend class ComObject<Collection, IMMDeviceCollection>;

 public:
  explicit Collection(std::vector<EndpointPtr> endpoints) : endpoints_(std::move(endpoints)) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IMMDeviceCollection>(this, riid, object,
                                        {IID_IUnknown, IID_IMMDeviceCollection});
  }
  HRESULT GetCount(UINT* count) override {
    if (count == nullptr)
      return E_POINTER;
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (device == nullptr)
      return E_POINTER;
    *device = nullptr;
    if (index >= endpoints_.size())
      return E_INVALIDARG;
    *device = new Endpoint(endpoints_[index]);
    return S_OK;
  }

 private:
  ~Collection() = default;

  LiveCounter live_;
  std::vector<EndpointPtr> endpoints_;
};

class Enumerator final : public ComObject<Enumerator, IMMDeviceEnumerator> {
  friend class ComObject<Enumerator, IMMDeviceEnumerator>;

 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IMMDeviceEnumerator>(this, riid, object,
                                        {IID_IUnknown, IID_IMMDeviceEnumerator});
  }

  HRESULT EnumAudioEndpoints(EDataFlow flow,
                             DWORD state_mask,
                             IMMDeviceCollection** devices) override {
    if (devices != nullptr)
      *devices = nullptr;
    HRESULT hr;
    if (Fail(kVeskAudioEnumAudioEndpoints, &hr))
      return hr;
    if (devices == nullptr)
      return E_POINTER;
    if (flow > eAll || (state_mask & ~DEVICE_STATEMASK_ALL) || state_mask == 0) {
      return E_INVALIDARG;
    }
    std::vector<EndpointPtr> matching;
    for (const EndpointPtr& e : K().Endpoints()) {
      if ((flow == eAll || e->flow == flow) && (e->state & state_mask))
        matching.push_back(e);
    }
    *devices = new Collection(std::move(matching));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (device != nullptr)
      *device = nullptr;
    HRESULT hr;
    if (Fail(kVeskAudioGetDefaultAudioEndpoint, &hr))
      return hr;
    if (device == nullptr)
      return E_POINTER;
    if (flow >= eAll || role > eCommunications)
      return E_INVALIDARG;
    for (const EndpointPtr& e : K().Endpoints()) {
      if (e->flow == flow && e->state == DEVICE_STATE_ACTIVE) {
        *device = new Endpoint(e);
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (device == nullptr || id == nullptr)
      return E_POINTER;
    *device = nullptr;
    for (const EndpointPtr& e : K().Endpoints()) {
      if (e->id == id) {
        *device = new Endpoint(e);
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    return client == nullptr ? E_POINTER : S_OK;  // endpoints never change on their own
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    return client == nullptr ? E_POINTER : S_OK;
  }

 private:
  ~Enumerator() = default;

  LiveCounter live_;
};

AudioClient* AsClient(IAudioClient* client) {
  return client == nullptr ? nullptr : dynamic_cast<AudioClient*>(client);
}

__attribute__((constructor)) void ReadSettingsFromEnvironment() {
  FailureSwitch* calls = K().calls;
  const NamedSwitch switches[] = {
      {"enumaudioendpoints", &calls[kVeskAudioEnumAudioEndpoints]},
      {"getdefaultaudioendpoint", &calls[kVeskAudioGetDefaultAudioEndpoint]},
      {"activate", &calls[kVeskAudioActivate]},
      {"openpropertystore", &calls[kVeskAudioOpenPropertyStore]},
      {"getvalue", &calls[kVeskAudioGetValue]},
      {"getmixformat", &calls[kVeskAudioGetMixFormat]},
      {"initialize", &calls[kVeskAudioInitialize]},
      {"isformatsupported", &calls[kVeskAudioIsFormatSupported]},
      {"getservice", &calls[kVeskAudioGetService]},
      {"getbuffer", &calls[kVeskAudioGetBuffer]},
      {"releasebuffer", &calls[kVeskAudioReleaseBuffer]},
      {"start", &calls[kVeskAudioStart]},
      {"stop", &calls[kVeskAudioStop]},
  };
  ReadFailureList("VESK_COREAUDIO_FAIL", switches);
}

}  // namespace
}  // namespace vesk::platform

using namespace vesk::platform;

extern "C" {

// The class entry CoCreateInstance looks up in this library.
__attribute__((visibility("default"))) HRESULT VeskCoreAudioCreateInstance(REFCLSID clsid,
                                                                           REFIID riid,
                                                                           void** object) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_MMDeviceEnumerator))
    return REGDB_E_CLASSNOTREG;
  Enumerator* enumerator = new Enumerator();
  HRESULT hr = enumerator->QueryInterface(riid, object);
  enumerator->Release();
  return hr;
}

void VeskAudioFailCall(int32_t call, HRESULT hr, int32_t count) {
  if (call >= 0 && call < kCalls)
    K().calls[call].Set(hr, count);
}

void VeskAudioSetEndpoints(const VeskAudioEndpointConfig* endpoints, UINT count) {
  std::vector<EndpointPtr> list;
  for (UINT i = 0; i < count; ++i) {
    const VeskAudioEndpointConfig& c = endpoints[i];
    if (c.mix_format == nullptr)
      continue;
    auto e = std::make_shared<EndpointData>();
    e->id = c.id ? c.id : u"";
    e->name = c.friendly_name ? c.friendly_name : u"";
    e->flow = c.flow;
    e->state = c.state;
    e->mix_format = CopyFormat(c.mix_format);
    e->device_format = CopyFormat(c.device_format);
    list.push_back(std::move(e));
  }
  MutexLock lock(&K().mutex);
  K().endpoints = std::move(list);
}

void VeskAudioSetMixFormat(const WAVEFORMATEX* format) {
  if (format == nullptr)
    return;
  MutexLock lock(&K().mutex);
  for (EndpointPtr& e : K().endpoints) {
    if (e->flow == eRender && e->state == DEVICE_STATE_ACTIVE) {
      auto changed = std::make_shared<EndpointData>(*e);
      changed->mix_format = CopyFormat(format);
      e = std::move(changed);
      return;
    }
  }
}

void VeskAudioSetManualClock(BOOL manual) {
  if (manual && !K().manual_clock.load()) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    K().manual_ns.store(uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec));
  }
  K().manual_clock.store(manual != FALSE);
}

void VeskAudioAdvanceClock(UINT32 milliseconds) {
  K().manual_ns.fetch_add(uint64_t{milliseconds} * 1000000ull);
}

void VeskAudioSetRecordLimit(uint64_t bytes) {
  K().record_limit.store(bytes);
}

void VeskAudioResetTestControls() {
  for (FailureSwitch& s : K().calls)
    s.Clear();
  {
    MutexLock lock(&K().mutex);
    K().endpoints = DefaultEndpoints();
  }
  K().manual_clock.store(false);
  K().record_limit.store(kDefaultRecordLimit);
}

uint64_t VeskAudioRecordedBytes(IAudioClient* client) {
  AudioClient* c = AsClient(client);
  return c ? c->RecordedBytes() : 0;
}

uint64_t VeskAudioCopyRecorded(IAudioClient* client, uint64_t offset, void* out, uint64_t size) {
  AudioClient* c = AsClient(client);
  return c && out ? c->CopyRecorded(offset, out, size) : 0;
}

uint64_t VeskAudioConsumedFrames(IAudioClient* client) {
  AudioClient* c = AsClient(client);
  return c ? c->ConsumedFrames() : 0;
}

uint64_t VeskAudioReleaseCount() {
  return K().releases.load();
}

int64_t VeskAudioLiveObjects() {
  return K().live_objects.load();
}

}  // extern "C"
