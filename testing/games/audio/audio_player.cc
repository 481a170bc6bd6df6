#include "testing/games/audio/audio_player.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/tick.h"
#include "platform/com/combase.h"
#include "platform/coreaudio/audioclient.h"
#include "platform/coreaudio/coreaudio_test_control.h"
#include "platform/coreaudio/mmdeviceapi.h"
#include "testing/games/audio/game_support.h"

namespace vesk::games {

float ToneSample(uint64_t n, uint32_t rate) {
  constexpr double kPi = 3.14159265358979323846;
  uint64_t phase = n % rate;  // 440 whole cycles per second: exact wrap every second
  return static_cast<float>(
      0.5 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(phase) / static_cast<double>(rate)));
}

bool AudioPlayer::Start(const std::string& kind,
                        uint32_t period_ms,
                        const std::string& record_path) {
  if (thread_.joinable())
    return false;
  kind_ = kind;
  period_ms_ = period_ms == 0 ? 10 : period_ms;
  record_path_ = record_path;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  while (!ready_.load() && !failed_.load())
    platform::SleepMs(1);
  return !failed_.load();
}

AudioPlayer::Stats AudioPlayer::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
  }
  return stats_;
}

// The objects of one stream, given back in the reverse order of their
// making whichever step the stream got to.
struct AudioPlayer::Stream {
  bool com_initialized = false;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  WAVEFORMATEX* mix = nullptr;
  WAVEFORMATEXTENSIBLE format{};
  UINT32 buffer_frames = 0;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    CoTaskMemFree(mix);
    if (render)
      render->Release();
    if (client)
      client->Release();
    if (device)
      device->Release();
    if (enumerator)
      enumerator->Release();
    if (com_initialized)
      CoUninitialize();
  }
};

namespace {

// The stream's format: the mix format, or 16-bit PCM at its rate and
// channel count.
WAVEFORMATEXTENSIBLE StreamFormat(const WAVEFORMATEX& mix, bool pcm16) {
  WAVEFORMATEXTENSIBLE format{};
  std::memcpy(&format, &mix, std::min<size_t>(sizeof(format), sizeof(WAVEFORMATEX) + mix.cbSize));
  if (pcm16) {
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.cbSize = kWaveFormatExtensibleExtraBytes;
    format.Format.wBitsPerSample = 16;
    format.Format.nBlockAlign = static_cast<WORD>(2 * format.Format.nChannels);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * format.Format.nSamplesPerSec;
    format.Samples.wValidBitsPerSample = 16;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (format.dwChannelMask == 0 && format.Format.nChannels == 2) {
      format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    }
  }
  return format;
}

}  // namespace

bool AudioPlayer::OpenStream(Stream* s) {
  auto fail = [&](const char* what, HRESULT code) {
    Say("audio: %s failed, hr 0x%08X", what, static_cast<unsigned>(code));
    failed_ = true;
    return false;
  };
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  s->com_initialized = SUCCEEDED(hr);
  if (FAILED(hr))
    return fail("CoInitializeEx", hr);
  if (FAILED(hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&s->enumerator))))
    return fail("CoCreateInstance", hr);
  if (FAILED(hr = s->enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &s->device)))
    return fail("GetDefaultAudioEndpoint", hr);
  if (FAILED(hr = s->device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                      reinterpret_cast<void**>(&s->client))))
    return fail("Activate", hr);
  if (FAILED(hr = s->client->GetMixFormat(&s->mix)))
    return fail("GetMixFormat", hr);
  s->format = StreamFormat(*s->mix, kind_ == "pcm16");
  // As games do: ask whether the engine takes the format before using it.
  WAVEFORMATEX* closest = nullptr;
  hr = s->client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &s->format.Format, &closest);
  CoTaskMemFree(closest);
  if (hr != S_OK)
    return fail("IsFormatSupported", hr);
  if (FAILED(hr = s->client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 2000000 /* 200 ms */, 0,
                                        &s->format.Format, nullptr)))
    return fail("Initialize", hr);
  if (FAILED(
          hr = s->client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&s->render))))
    return fail("GetService", hr);
  if (FAILED(hr = s->client->GetBufferSize(&s->buffer_frames)) || FAILED(hr = s->client->Start()))
    return fail("Start", hr);
  return true;
}

void AudioPlayer::FillPeriods(const Stream& s, uint64_t* sample) {
  const WAVEFORMATEX& format = s.format.Format;
  const bool pcm16 = kind_ == "pcm16";
  const uint32_t rate = format.nSamplesPerSec;
  const uint32_t channels = format.nChannels;
  const UINT32 period_frames = rate * period_ms_ / 1000;
  UINT32 padding = 0;
  if (FAILED(s.client->GetCurrentPadding(&padding)))
    return;
  UINT32 room = s.buffer_frames - padding;
  // Keep about three periods queued, in period-sized pieces.
  while (padding < 3 * period_frames && room >= period_frames) {
    BYTE* data = nullptr;
    if (FAILED(s.render->GetBuffer(period_frames, &data))) {
      ++stats_.failures;
      break;
    }
    DWORD flags = 0;
    if (kind_ == "silence") {
      std::memset(data, 0, size_t{period_frames} * format.nBlockAlign);
      flags = AUDCLNT_BUFFERFLAGS_SILENT;
    } else {
      for (UINT32 f = 0; f < period_frames; ++f) {
        float v = ToneSample(*sample + f, rate);
        for (uint32_t c = 0; c < channels; ++c) {
          if (pcm16) {
            int16_t value = static_cast<int16_t>(std::lround(v * 32768.0f));
            std::memcpy(data + (size_t{f} * channels + c) * 2, &value, 2);
          } else {
            std::memcpy(data + (size_t{f} * channels + c) * 4, &v, 4);
          }
        }
      }
    }
    if (FAILED(s.render->ReleaseBuffer(period_frames, flags))) {
      ++stats_.failures;
      break;
    }
    *sample += period_frames;
    ++stats_.releases;
    stats_.frames += period_frames;
    padding += period_frames;
    room -= period_frames;
  }
}

void AudioPlayer::SaveRecording(IAudioClient* client) const {
  FILE* out = std::fopen(record_path_.c_str(), "wb");
  if (!out)
    return;
  std::vector<uint8_t> chunk(1 << 16);
  uint64_t offset = 0, n = 0;
  while ((n = VeskAudioCopyRecorded(client, offset, chunk.data(), chunk.size())) > 0) {
    std::fwrite(chunk.data(), 1, n, out);
    offset += n;
  }
  std::fclose(out);
}

void AudioPlayer::Run() {
  Stream stream;
  if (OpenStream(&stream)) {
    const WAVEFORMATEX& format = stream.format.Format;
    Say("audio: playing %s, %u Hz, %u channels, %u bits", kind_.c_str(), format.nSamplesPerSec,
        format.nChannels, format.wBitsPerSample);
    ready_ = true;
  }
  uint64_t sample = 0;
  while (!failed_ && !stop_.load()) {
    FillPeriods(stream, &sample);
    periods_.fetch_add(1);
    platform::SleepMs(period_ms_);
  }
  if (stream.client) {
    stream.client->Stop();
    if (!record_path_.empty())
      SaveRecording(stream.client);
  }
}

}  // namespace vesk::games
