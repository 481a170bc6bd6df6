// The audio hooks with the stand-in Core Audio library: the test is the game
// (its own audio clients, buffers and releases) and plays the agent's side
// of the audio ring through the independent reader.

#include "capture/audio/audio_hooks.h"

#include <math.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/common/test_support/agent_side.h"
#include "capture/hook/hook.h"
#include "capture/module/capture_module.h"
#include "platform/coreaudio/audioclient.h"
#include "platform/coreaudio/coreaudio_test_control.h"
#include "platform/coreaudio/mmdeviceapi.h"
#include "platform/test_support/wait.h"

namespace vesk::capture {
namespace {

using testing::AgentSide;
using testing::AudioPacket;

std::string LogText() {
  return testing::ModuleLogText("aud");
}
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// One audio stream of the game.
struct GameStream {
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  WAVEFORMATEX* mix = nullptr;
  std::vector<uint8_t> written;  // every byte handed to a non-silent release

  bool Open(bool check_format) {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    bool ok = SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                         IID_IMMDeviceEnumerator,
                                         reinterpret_cast<void**>(&enumerator))) &&
              SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)) &&
              SUCCEEDED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(&client))) &&
              SUCCEEDED(client->GetMixFormat(&mix));
    if (ok && check_format) {
      WAVEFORMATEX* closest = nullptr;
      ok = SUCCEEDED(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, mix, &closest));
      if (closest)
        CoTaskMemFree(closest);
    }
    ok = ok &&
         SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, mix, nullptr)) &&
         SUCCEEDED(client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render))) &&
         SUCCEEDED(client->Start());
    if (device)
      device->Release();
    if (enumerator)
      enumerator->Release();
    return ok;
  }
  void Close() {
    if (render)
      render->Release();
    if (client)
      client->Release();
    if (mix)
      CoTaskMemFree(mix);
    *this = {};
  }
  // One buffer: a tone kept away from zero (so float samples have the
  // exponents of real sound), or silence.
  void Play(UINT32 frames, bool silence = false, DWORD flags = 0) {
    BYTE* data = nullptr;
    ASSERT_TRUE(SUCCEEDED(render->GetBuffer(frames, &data)));
    const size_t bytes = size_t{frames} * mix->nBlockAlign;
    if (mix->wBitsPerSample == 32) {
      float* samples = reinterpret_cast<float*>(data);
      for (size_t i = 0; i < bytes / 4; ++i)
        samples[i] = silence ? 0.0f : 0.5f + 0.25f * sinf(static_cast<float>(i + phase++) * 0.05f);
    } else {
      int16_t* samples = reinterpret_cast<int16_t*>(data);
      for (size_t i = 0; i < bytes / 2; ++i)
        samples[i] = silence ? 0 : static_cast<int16_t>(8000 + (i + phase++) % 1000);
    }
    if (!silence && flags == 0)
      written.insert(written.end(), data, data + bytes);
    ASSERT_TRUE(SUCCEEDED(render->ReleaseBuffer(frames, flags)));
    VeskAudioAdvanceClock(frames * 1000 / mix->nSamplesPerSec);
  }
  uint32_t phase = 0;
};

struct Scenario {
  const char* entry;
  void (*thread)();
};

class AudioHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseFreshTempDirOnce();
    SetRetryWaitDivisorForTest(100);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    VeskAudioResetTestControls();
    VeskAudioSetManualClock(TRUE);
  }
  void TearDown() override {
    stream_.Close();
    second_.Close();
    agent_.reset();
    CaptureDllMain(config_, kProcessDetach);
    registry_.reset();
    VeskAudioResetTestControls();
  }
  // Attaches as a module for `entry` and waits until its audio hooks are on.
  void Attach(const char* entry, void (*thread)(), bool wait_for_hooks = true) {
    config_ = ModuleConfig{};
    config_.label = "aud";
    config_.audio_thread = thread;
    config_.detach_audio = &audio::DetachAudioHooks;
    config_.release_audio = &audio::ReleaseAudioState;
    registry_ = testing::FakeRegistry::Create();
    ASSERT_TRUE(registry_);
    registry_->WriteEntry(0, getpid(), 0, 0, entry);
    ASSERT_TRUE(CaptureDllMain(config_, kProcessAttach));
    agent_ = AgentSide::Open(entry);
    ASSERT_TRUE(agent_);
    if (wait_for_hooks) {
      ASSERT_TRUE(test::WaitUntil([] { return audio::AudioHooksInstalledForTest(); })) << LogText();
    }
    ASSERT_TRUE(agent_->OpenRing());
    agent_->SetAudioCredit(100);
  }

  ModuleConfig config_{};
  std::unique_ptr<testing::FakeRegistry> registry_;
  std::unique_ptr<AgentSide> agent_;
  GameStream stream_, second_;
};

TEST_F(AudioHooksTest, FloatPacketsArriveWithTheirFormat) {
  Attach("K2_HVS_LIVE/a-user/x/4", &audio::K2AudioThread);
  ASSERT_TRUE(stream_.Open(true));
  for (int i = 0; i < 5; ++i)
    stream_.Play(480);
  auto packets = agent_->ReadPackets();
  ASSERT_EQ(packets.size(), 5u);
  std::vector<uint8_t> received;
  for (const AudioPacket& p : packets) {
    EXPECT_EQ(p.format_tag, 0xFFFE);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.rate, 48000u);
    EXPECT_EQ(p.bits, 32);
    EXPECT_EQ(p.block_align, 8);
    EXPECT_EQ(p.extra_size, 22);
    EXPECT_EQ(p.frames, 480u);
    received.insert(received.end(), p.samples.begin(), p.samples.end());
  }
  EXPECT_EQ(received, stream_.written);
  EXPECT_EQ(agent_->audio_credit(), 95);
  EXPECT_NE(agent_->ring_write_tick(), 0u);
  // The engine got exactly what the game wrote.
  std::vector<uint8_t> recorded(VeskAudioRecordedBytes(stream_.client));
  VeskAudioCopyRecorded(stream_.client, 0, recorded.data(), recorded.size());
  EXPECT_EQ(recorded, stream_.written);
}

TEST_F(AudioHooksTest, BufferTestPicksOnlyRealSound) {
  Attach("K1_HVS_LIVE/a-user/x/4", &audio::K1AudioThread);
  EXPECT_EQ(agent_->audio_ready(), 1);
  ASSERT_TRUE(stream_.Open(false));  // no format check: not picked by GetService
  for (int i = 0; i < 3; ++i)
    stream_.Play(480, true);  // silence
  stream_.Play(32);           // too short to judge
  EXPECT_EQ(audio::PickedRenderClientForTest(), nullptr);
  stream_.Play(480);  // picked by this one
  EXPECT_EQ(audio::PickedRenderClientForTest(), stream_.render);
  stream_.written.clear();
  stream_.Play(480);
  stream_.Play(480, false, AUDCLNT_BUFFERFLAGS_SILENT);  // costs no credit
  auto packets = agent_->ReadPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].samples, stream_.written);
  EXPECT_EQ(agent_->audio_credit(), 99);
}

// The game's own calls keep their results whatever the hooks meet: failing
// buffer calls, garbage in the ring header, packets too large for the ring.
TEST_F(AudioHooksTest, GameCallsKeepTheirResults) {
  Attach("K2_HVS_LIVE/a-user/x/4", &audio::K2AudioThread);
  ASSERT_TRUE(stream_.Open(true));
  stream_.Play(480);
  BYTE* data = nullptr;
  VeskAudioFailCall(kVeskAudioGetBuffer, AUDCLNT_E_BUFFER_TOO_LARGE, 1);
  EXPECT_EQ(stream_.render->GetBuffer(480, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(stream_.render->GetBuffer(480, &data), S_OK);
  VeskAudioFailCall(kVeskAudioReleaseBuffer, AUDCLNT_E_INVALID_SIZE, 1);
  EXPECT_EQ(stream_.render->ReleaseBuffer(480, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(stream_.render->ReleaseBuffer(480, 0), S_OK);

  // Garbage write offsets: the writer starts over at the start of the data.
  for (int32_t offset : {-5, 0x100007}) {
    agent_->ReadPackets();
    agent_->ScribbleRingOffset(offset);
    stream_.written.clear();
    stream_.Play(480);
    auto packets = agent_->ReadPackets();
    ASSERT_EQ(packets.size(), 1u) << offset;
    EXPECT_EQ(packets[0].samples, stream_.written);
  }

  // Packets too large for the ring are passed on but not written, with one
  // line for the run.
  const size_t before = LogText().size();
  agent_->SetAudioCredit(100);
  stream_.Play(40000);
  stream_.Play(40000);
  EXPECT_TRUE(agent_->ReadPackets().empty());
  EXPECT_EQ(agent_->audio_credit(), 100);
  EXPECT_EQ(Count(LogText().substr(before), "]audio packet too large,"), 1u) << LogText();
  stream_.written.clear();
  stream_.Play(480);
  EXPECT_EQ(agent_->ReadPackets().size(), 1u);
}

TEST_F(AudioHooksTest, CreditRunsOutAndComesBack) {
  Attach("K2_HVS_TEST/a-user/x/4", &audio::K2AudioThread);
  ASSERT_TRUE(stream_.Open(true));
  stream_.Play(480);
  agent_->SetAudioCredit(0);
  stream_.Play(480);
  stream_.Play(480);
  EXPECT_EQ(agent_->ReadPackets().size(), 1u);
  agent_->SetAudioCredit(2);
  stream_.Play(480);
  EXPECT_EQ(agent_->ReadPackets().size(), 1u);
  const std::string log = LogText();
  EXPECT_EQ(Count(log.substr(log.rfind("]OK,")), "]audio capture stop"), 1u) << log;
  EXPECT_EQ(Count(log.substr(log.rfind("]OK,")), "]audio capture start"), 2u) << log;
}

TEST_F(AudioHooksTest, MrrwFamilyIsCapturedAs16BitPcm) {
  VeskAudioSetManualClock(TRUE);
  Attach("MRRW_HVS_LIVE/a-user/x/4", &audio::MrrwAudioThread);
  ASSERT_TRUE(stream_.Open(true));
  stream_.Play(480);
  auto packets = agent_->ReadPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].bits, 16);
  EXPECT_EQ(packets[0].block_align, 4);
  EXPECT_EQ(packets[0].avg_bytes, 192000u);
  EXPECT_EQ(packets[0].samples.size(), 480u * 4);
  ASSERT_EQ(packets[0].extra.size(), 22u);
  EXPECT_EQ(packets[0].extra[6], 0x01);  // sub-format PCM
  // The audio thread writes its line once the installer has returned.
  test::WaitUntil([] { return LogText().find("]init hook core audio ok") != std::string::npos; });
  EXPECT_NE(LogText().find("]init hook core audio ok"), std::string::npos);
}

// A plain mix format has no extensible fields: it is made 16-bit PCM all
// the same, and nothing is written past its end.
TEST_F(AudioHooksTest, MrrwPlainFloatMixIsCapturedAs16BitPcm) {
  const WAVEFORMATEX plain = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  VeskAudioSetMixFormat(&plain);
  Attach("MRRW_HVS_LIVE/a-user/x/4", &audio::MrrwAudioThread);
  ASSERT_TRUE(stream_.Open(true));
  stream_.Play(480);
  auto packets = agent_->ReadPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].bits, 16);
  EXPECT_EQ(packets[0].block_align, 4);
  EXPECT_EQ(packets[0].avg_bytes, 192000u);
  EXPECT_EQ(packets[0].samples.size(), 480u * 4);
  EXPECT_TRUE(packets[0].extra.empty());
}

TEST_F(AudioHooksTest, SixteenBitMixOutsideFamily6CachesNothing) {
  WAVEFORMATEXTENSIBLE pcm = {};
  pcm.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, 22};
  pcm.Samples.wValidBitsPerSample = 16;
  pcm.dwChannelMask = 3;
  pcm.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  VeskAudioSetMixFormat(&pcm.Format);
  Attach("K2_HVS_RC/a-user/x/4", &audio::K2AudioThread);
  ASSERT_TRUE(stream_.Open(true));
  for (int i = 0; i < 3; ++i)
    stream_.Play(480);
  EXPECT_TRUE(agent_->ReadPackets().empty());
  EXPECT_EQ(agent_->audio_credit(), 100);
}

TEST_F(AudioHooksTest, TsVariantTakesTheDeviceSampleSize) {
  Attach("TS_HVS_LIVE/a-user/x/4", &audio::TsAudioThread);
  ASSERT_TRUE(stream_.Open(true));
  stream_.Play(480);
  auto packets = agent_->ReadPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].bits, 16);  // the speakers' device format
  EXPECT_EQ(packets[0].samples.size(), 480u * 2 * 2);
}

TEST_F(AudioHooksTest, K1StopOfTheCurrentClientPicksTheListedOne) {
  Attach("K1_HVS_RC/a-user/x/4", &audio::K1AudioThread);
  ASSERT_TRUE(stream_.Open(true));
  ASSERT_TRUE(second_.Open(true));
  EXPECT_EQ(audio::PickedRenderClientForTest(), second_.render);
  second_.client->Stop();
  EXPECT_EQ(audio::PickedRenderClientForTest(), stream_.render);
  stream_.Play(480);
  EXPECT_EQ(agent_->ReadPackets().size(), 1u);
}

// The first attempt fails on its last hook, after the Stop hook went on: the
// others come off, the Stop hook stays, and the next attempt neither puts it
// on again nor leaves it out.
TEST_F(AudioHooksTest, K1StopHookStaysAcrossAFailedAttempt) {
  hook::FailNextCommitForTest(8, 4);
  Attach("K1_HVS_RC/a-user/x/4", &audio::K1AudioThread);
  EXPECT_EQ(agent_->detail(), 8u);
  ASSERT_TRUE(stream_.Open(true));
  ASSERT_TRUE(second_.Open(true));
  EXPECT_EQ(audio::PickedRenderClientForTest(), second_.render);
  second_.client->Stop();
  EXPECT_EQ(audio::PickedRenderClientForTest(), stream_.render);
  stream_.Play(480);
  EXPECT_EQ(agent_->ReadPackets().size(), 1u);
  EXPECT_EQ(LogText().find("DTCF:"), std::string::npos) << LogText();
}

TEST_F(AudioHooksTest, K1GivesUpAfterSixTries) {
  VeskAudioFailCall(kVeskAudioGetDefaultAudioEndpoint, E_NOTFOUND, -1);
  Attach("K1_HVS_LIVE/a-user/x/4", &audio::K1AudioThread, false);
  EXPECT_EQ(agent_->audio_ready(), 1);
  test::WaitUntil([&] { return agent_->audio_ready() == 0; });
  EXPECT_EQ(agent_->audio_ready(), 0);
  EXPECT_FALSE(audio::AudioHooksInstalledForTest());
}

TEST_F(AudioHooksTest, FailedCommitIsRetried) {
  // The first attempt's first commit fails: nothing stays attached, the
  // error is left in `detail`, and the next attempt succeeds.
  hook::FailNextCommitForTest(8);
  Attach("K2_HVS_DEV/a-user/x/4", &audio::K2AudioThread);
  EXPECT_EQ(agent_->detail(), 8u);
  EXPECT_EQ(agent_->status(), 12100u);
  ASSERT_TRUE(stream_.Open(true));
  stream_.Play(480);
  EXPECT_EQ(agent_->ReadPackets().size(), 1u);
}

}  // namespace
}  // namespace vesk::capture
