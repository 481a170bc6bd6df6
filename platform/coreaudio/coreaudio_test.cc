#include "platform/coreaudio/audioclient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/com/com_test_control.h"
#include "platform/com/combase.h"
#include "platform/com/failure_switch.h"
#include "platform/com/vtable_slot.h"
#include "platform/coreaudio/coreaudio_test_control.h"
#include "platform/coreaudio/mmdeviceapi.h"

namespace vesk::platform {
namespace {

class CoreAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VeskAudioResetTestControls();
    VeskComResetTestControls();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override {
    for (IUnknown* object : held_)
      object->Release();
    CoUninitialize();
    VeskAudioResetTestControls();
    VeskComResetTestControls();
    EXPECT_EQ(VeskAudioLiveObjects(), 0);
    EXPECT_EQ(VeskComOutstandingTaskMemBlocks(), 0);
  }
  template <class T>
  T* Hold(T* object) {
    held_.push_back(object);
    return object;
  }

  IMMDeviceEnumerator* Enumerator() {
    IMMDeviceEnumerator* e = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&e)),
              S_OK);
    return e ? Hold(e) : nullptr;
  }
  IAudioClient* DefaultClient() {
    IMMDeviceEnumerator* e = Enumerator();
    if (e == nullptr)
      return nullptr;
    IMMDevice* device = nullptr;
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &device), S_OK);
    if (device == nullptr)
      return nullptr;
    Hold(device);
    IAudioClient* client = nullptr;
    EXPECT_EQ(
        device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
        S_OK);
    return client ? Hold(client) : nullptr;
  }
  // An initialised client with its mix format and render client.
  IAudioRenderClient* Stream(IAudioClient* client, REFERENCE_TIME duration = 10000000) {
    WAVEFORMATEX* mix = nullptr;
    EXPECT_EQ(client->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, duration, 0, mix, nullptr), S_OK);
    CoTaskMemFree(mix);
    IAudioRenderClient* render = nullptr;
    EXPECT_EQ(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render)), S_OK);
    return render ? Hold(render) : nullptr;
  }

  std::vector<IUnknown*> held_;
};

TEST_F(CoreAudioTest, MethodsSitInTheirWindowsSlots) {
  EXPECT_EQ(VtableSlotOf(&IAudioClient::Initialize), 3u);
  EXPECT_EQ(VtableSlotOf(&IAudioClient::GetCurrentPadding), 6u);
  EXPECT_EQ(VtableSlotOf(&IAudioClient::IsFormatSupported), 7u);
  EXPECT_EQ(VtableSlotOf(&IAudioClient::GetMixFormat), 8u);
  EXPECT_EQ(VtableSlotOf(&IAudioClient::Start), 10u);
  EXPECT_EQ(VtableSlotOf(&IAudioClient::Stop), 11u);
  EXPECT_EQ(VtableSlotOf(&IAudioClient::GetService), 14u);
  EXPECT_EQ(VtableSlotOf(&IAudioRenderClient::GetBuffer), 3u);
  EXPECT_EQ(VtableSlotOf(&IAudioRenderClient::ReleaseBuffer), 4u);
  EXPECT_EQ(VtableSlotOf(&IMMDeviceEnumerator::EnumAudioEndpoints), 3u);
  EXPECT_EQ(VtableSlotOf(&IMMDeviceEnumerator::GetDefaultAudioEndpoint), 4u);
  EXPECT_EQ(VtableSlotOf(&IMMDevice::Activate), 3u);
  EXPECT_EQ(VtableSlotOf(&IMMDevice::OpenPropertyStore), 4u);
  EXPECT_EQ(VtableSlotOf(&IMMDevice::GetId), 5u);
  EXPECT_EQ(VtableSlotOf(&IMMDevice::GetState), 6u);
  EXPECT_EQ(VtableSlotOf(&IPropertyStore::GetValue), 5u);
}

TEST_F(CoreAudioTest, ComApartmentsAndClassCreation) {
  // SetUp initialised this thread as single-threaded.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  std::thread([] {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
  }).join();
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(IID_IAudioClient, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
  VeskComFailCall(kVeskComCoCreateInstance, E_OUTOFMEMORY, 1);
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             &object),
            E_OUTOFMEMORY);
  EXPECT_NE(Enumerator(), nullptr);
}

TEST_F(CoreAudioTest, FailureListsAreParsed) {
  struct Seen {
    std::string name;
    HRESULT hr;
    int32_t count;
  };
  std::vector<Seen> seen;
  int applied = ParseFailureList(
      "GetBuffer=0x88890004@3,map=2147500037,bad,=1,x=zz,y=1@q,lockrect=0x8876086C",
      [&](const std::string& name, HRESULT hr, int32_t count) {
        seen.push_back({name, hr, count});
        return true;
      });
  ASSERT_EQ(applied, 3);
  EXPECT_EQ(seen[0].name, "getbuffer");
  EXPECT_EQ(seen[0].hr, AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(seen[0].count, 3);
  EXPECT_EQ(seen[1].hr, E_FAIL);
  EXPECT_EQ(seen[1].count, -1);
  EXPECT_EQ(seen[2].name, "lockrect");
}

TEST_F(CoreAudioTest, EndpointsFormatsAndProperties) {
  IMMDeviceEnumerator* e = Enumerator();
  ASSERT_NE(e, nullptr);
  IMMDeviceCollection* all = nullptr;
  ASSERT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &all), S_OK);
  Hold(all);
  UINT count = 0;
  ASSERT_EQ(all->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2u);  // speakers and microphone; the headphones are unplugged
  int render = 0;
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    ASSERT_EQ(all->Item(i, &device), S_OK);
    Hold(device);
    IMMEndpoint* endpoint = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_IMMEndpoint, reinterpret_cast<void**>(&endpoint)), S_OK);
    Hold(endpoint);
    EDataFlow flow;
    ASSERT_EQ(endpoint->GetDataFlow(&flow), S_OK);
    if (flow == eRender)
      ++render;
    LPWSTR id = nullptr;
    ASSERT_EQ(device->GetId(&id), S_OK);
    EXPECT_GT(std::char_traits<char16_t>::length(id), 10u);
    CoTaskMemFree(id);
  }
  EXPECT_EQ(render, 1);

  IMMDevice* speakers = nullptr;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &speakers), S_OK);
  Hold(speakers);
  IPropertyStore* store = nullptr;
  ASSERT_EQ(speakers->OpenPropertyStore(STGM_READ, &store), S_OK);
  Hold(store);
  PROPVARIANT value;
  ASSERT_EQ(store->GetValue(PKEY_AudioEngine_DeviceFormat, &value), S_OK);
  ASSERT_EQ(value.vt, VT_BLOB);
  ASSERT_EQ(value.blob.cbSize, sizeof(WAVEFORMATEXTENSIBLE));
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(value.blob.pBlobData)->wBitsPerSample, 16);
  PropVariantClear(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);

  IAudioClient* client = nullptr;
  ASSERT_EQ(
      speakers->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
      S_OK);
  Hold(client);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(mix->nChannels, 2);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->wBitsPerSample, 32);
  EXPECT_EQ(mix->cbSize, 22);
  EXPECT_TRUE(IsEqualGUID(reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->SubFormat,
                          KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));

  // Format checks: the mix format and 16-bit PCM at its rate pass; another
  // rate gets the mix format as the closest match; nonsense is refused.
  WAVEFORMATEX* closest = reinterpret_cast<WAVEFORMATEX*>(1);
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, mix, &closest), S_OK);
  EXPECT_EQ(closest, nullptr);
  WAVEFORMATEXTENSIBLE pcm = *reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
  pcm.Format.wBitsPerSample = 16;
  pcm.Format.nBlockAlign = 4;
  pcm.Format.nAvgBytesPerSec = 4 * 48000;
  pcm.Samples.wValidBitsPerSample = 16;
  pcm.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &pcm.Format, &closest), S_OK);
  WAVEFORMATEXTENSIBLE other = pcm;
  other.Format.nSamplesPerSec = 44100;
  other.Format.nAvgBytesPerSec = 4 * 44100;
  ASSERT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &other.Format, &closest), S_FALSE);
  ASSERT_NE(closest, nullptr);
  EXPECT_EQ(closest->nSamplesPerSec, 48000u);
  CoTaskMemFree(closest);
  WAVEFORMATEXTENSIBLE broken = pcm;
  broken.Format.nBlockAlign = 3;
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &broken.Format, &closest),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, &other.Format, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, &pcm.Format, nullptr),
            S_OK);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, mix, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  CoTaskMemFree(mix);
}

TEST_F(CoreAudioTest, RenderClientIsOneObjectPerClientWithSharedCode) {
  IAudioClient* a = DefaultClient();
  IAudioClient* b = DefaultClient();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  void* service = nullptr;
  EXPECT_EQ(a->GetService(IID_IAudioRenderClient, &service), AUDCLNT_E_NOT_INITIALIZED);
  IAudioRenderClient* ra = Stream(a);
  IAudioRenderClient* rb = Stream(b);
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb, nullptr);
  IAudioRenderClient* again = nullptr;
  ASSERT_EQ(a->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, ra);
  again->Release();
  EXPECT_NE(ra, rb);
  for (size_t slot : {3u, 4u})
    EXPECT_EQ(VtableEntry(ra, slot), VtableEntry(rb, slot));
  for (size_t slot : {7u, 11u, 14u})
    EXPECT_EQ(VtableEntry(a, slot), VtableEntry(b, slot));
}

// The engine consumes what the game releases, at the mix rate, and records
// it unchanged; silent releases arrive as zeros.
TEST_F(CoreAudioTest, EndpointConsumesAndRecordsReleasedBuffers) {
  VeskAudioSetManualClock(TRUE);
  IAudioClient* client = DefaultClient();
  ASSERT_NE(client, nullptr);
  IAudioRenderClient* render = Stream(client, 1000000);  // 100 ms
  ASSERT_NE(render, nullptr);
  UINT32 size = 0;
  ASSERT_EQ(client->GetBufferSize(&size), S_OK);
  EXPECT_EQ(size, 4800u);

  std::vector<float> expected;
  auto write = [&](UINT32 frames, DWORD flags, int start) {
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
    ASSERT_NE(data, nullptr);
    float* samples = reinterpret_cast<float*>(data);
    for (UINT32 i = 0; i < frames * 2; ++i) {
      samples[i] = std::sin(0.01f * static_cast<float>(start + static_cast<int>(i)));
      expected.push_back(flags & AUDCLNT_BUFFERFLAGS_SILENT ? 0.0f : samples[i]);
    }
    ASSERT_EQ(render->ReleaseBuffer(frames, flags), S_OK);
  };
  write(480, 0, 0);
  write(960, AUDCLNT_BUFFERFLAGS_SILENT, 960);
  write(480, 0, 2880);
  UINT32 padding = 0;
  ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 1920u);
  BYTE* data = nullptr;
  EXPECT_EQ(render->GetBuffer(size - padding + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  EXPECT_EQ(render->ReleaseBuffer(10, 0), AUDCLNT_E_OUT_OF_ORDER);

  ASSERT_EQ(client->Start(), S_OK);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
  VeskAudioAdvanceClock(10);  // 480 frames at 48 kHz
  ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 1440u);
  VeskAudioAdvanceClock(1000);  // runs dry; the clock moves on
  ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u);
  EXPECT_EQ(VeskAudioConsumedFrames(client), 1920u);
  EXPECT_EQ(client->Stop(), S_OK);
  EXPECT_EQ(client->Stop(), S_FALSE);

  ASSERT_EQ(VeskAudioRecordedBytes(client), expected.size() * sizeof(float));
  std::vector<float> recorded(expected.size());
  EXPECT_EQ(VeskAudioCopyRecorded(client, 0, recorded.data(), recorded.size() * sizeof(float)),
            recorded.size() * sizeof(float));
  EXPECT_EQ(recorded, expected);

  // Asking for more than was handed out, or releasing twice, is refused.
  ASSERT_EQ(render->GetBuffer(100, &data), S_OK);
  EXPECT_EQ(render->GetBuffer(100, &data), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(render->ReleaseBuffer(101, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(render->ReleaseBuffer(0, 0), S_OK);
  ASSERT_EQ(render->GetBuffer(0, &data), S_OK);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(render->ReleaseBuffer(0, 0), S_OK);
}

TEST_F(CoreAudioTest, FailureSwitches) {
  IAudioClient* client = DefaultClient();
  ASSERT_NE(client, nullptr);
  IAudioRenderClient* render = Stream(client);
  ASSERT_NE(render, nullptr);
  VeskAudioFailCall(kVeskAudioGetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, 2);
  BYTE* data = reinterpret_cast<BYTE*>(1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(render->GetBuffer(480, &data), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(data, nullptr);
  }
  ASSERT_EQ(render->GetBuffer(480, &data), S_OK);
  ASSERT_EQ(render->ReleaseBuffer(480, 0), S_OK);

  struct Case {
    VeskAudioCall call;
  } cases[] = {{kVeskAudioGetDefaultAudioEndpoint},
               {kVeskAudioActivate},
               {kVeskAudioGetMixFormat},
               {kVeskAudioInitialize},
               {kVeskAudioGetService}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    VeskAudioFailCall(c.call, E_OUTOFMEMORY, 1);
    IMMDeviceEnumerator* e = Enumerator();
    IMMDevice* device = nullptr;
    HRESULT hr = e->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    IAudioClient* fresh = nullptr;
    if (SUCCEEDED(hr)) {
      Hold(device);
      hr =
          device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&fresh));
    }
    WAVEFORMATEX* mix = nullptr;
    if (SUCCEEDED(hr)) {
      Hold(fresh);
      hr = fresh->GetMixFormat(&mix);
    }
    if (SUCCEEDED(hr))
      hr = fresh->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, mix, nullptr);
    CoTaskMemFree(mix);
    void* service = nullptr;
    if (SUCCEEDED(hr))
      hr = fresh->GetService(IID_IAudioRenderClient, &service);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(service, nullptr);
  }
}

// The test switches for the endpoint list and the mix format.
TEST_F(CoreAudioTest, EndpointListAndMixFormatCanBeSet) {
  WAVEFORMATEX plain{WAVE_FORMAT_IEEE_FLOAT, 6, 44100, 44100 * 24, 24, 32, 0};
  VeskAudioSetMixFormat(&plain);
  IAudioClient* client = DefaultClient();
  ASSERT_NE(client, nullptr);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(std::memcmp(mix, &plain, sizeof(plain)), 0);
  CoTaskMemFree(mix);

  WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  const VeskAudioEndpointConfig endpoints[] = {
      {u"disabled", u"Off", eRender, DEVICE_STATE_DISABLED, &pcm, nullptr},
      {u"mic", u"Mic", eCapture, DEVICE_STATE_ACTIVE, &pcm, &pcm},
  };
  VeskAudioSetEndpoints(endpoints, 2);
  IMMDeviceEnumerator* e = Enumerator();
  ASSERT_NE(e, nullptr);
  IMMDevice* device = nullptr;
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &device), E_NOTFOUND);
  ASSERT_EQ(e->GetDevice(u"disabled", &device), S_OK);
  Hold(device);
  void* object = nullptr;
  EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &object),
            AUDCLNT_E_DEVICE_INVALIDATED);
  IPropertyStore* store = nullptr;
  ASSERT_EQ(device->OpenPropertyStore(STGM_READ, &store), S_OK);
  Hold(store);
  PROPVARIANT value;
  ASSERT_EQ(store->GetValue(PKEY_AudioEngine_DeviceFormat, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);  // no device format given
  IMMDeviceCollection* all = nullptr;
  ASSERT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &all), S_OK);
  Hold(all);
  UINT count = 0;
  ASSERT_EQ(all->GetCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  // A capture endpoint's client has no render service.
  IMMDevice* mic = nullptr;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, &mic), S_OK);
  Hold(mic);
  IAudioClient* capture = nullptr;
  ASSERT_EQ(
      mic->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&capture)),
      S_OK);
  Hold(capture);
  ASSERT_EQ(capture->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, &pcm, nullptr), S_OK);
  EXPECT_EQ(capture->GetService(IID_IAudioRenderClient, &object), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
}

}  // namespace
}  // namespace vesk::platform
