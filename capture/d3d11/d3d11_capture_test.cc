// The Direct3D 11 back end with the stand-in Direct3D 11 library: the test
// is the game (device, swap chain, drawing, presents) and plays the agent's
// side of the shared memory through the independent reader.

#include "capture/d3d11/d3d11_capture.h"
#include "capture/d3d11/test_swap_chain.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/common/test_support/agent_side.h"
#include "platform/base/tick.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/d3d11_test_control.h"
#include "platform/test_support/wait.h"

namespace vesk::capture {
namespace {

using testing::AgentSide;
using testing::Frame;
using testing::Row32Word;

const char kEntry[] = "TS_HVS_LIVE/ts-user/x/4";

std::string LogText() {
  return testing::ModuleLogText("TS");
}

bool WaitForLog(const std::string& text) {
  return test::WaitUntil([&] { return LogText().find(text) != std::string::npos; });
}

// The game: one swap chain whose back buffer it fills with a pattern whose
// every 32-bit word names its column, row and frame number.
struct Game {
  IDXGISwapChain* swap_chain = nullptr;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  UINT width = 0, height = 0;
  uint32_t frame = 0;

  bool Create(UINT w, UINT h) {
    width = w;
    height = h;
    return CreateTestSwapChain(w, h, &swap_chain, &device, &context);
  }
  void Destroy() {
    if (context)
      context->Release();
    if (device)
      device->Release();
    if (swap_chain)
      swap_chain->Release();
  }
  static uint32_t Word(uint32_t x, uint32_t y, uint32_t frame) {
    return (x & 0x3FF) | (y & 0x3FF) << 10 | (frame & 0x3FF) << 20;
  }
  HRESULT DrawAndPresent() {
    ++frame;
    std::vector<uint32_t> pixels(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        pixels[size_t{y} * width + x] = Word(x, y, frame);
    ID3D11Texture2D* back = nullptr;
    swap_chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back));
    context->UpdateSubresource(back, 0, nullptr, pixels.data(), width * 4, 0);
    back->Release();
    return swap_chain->Present(0, 0);
  }
  void Resize(UINT w, UINT h) {
    swap_chain->ResizeBuffers(1, w, h, DXGI_FORMAT_R10G10B10A2_UNORM, 0);
    width = w;
    height = h;
  }
};

Game g_game;
void Pump(void*) {
  g_game.DrawAndPresent();
}

class D3D11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::UseFreshTempDir();
    SetRetryWaitDivisorForTest(100);
    registry_ = testing::FakeRegistry::Create().release();
    registry_->WriteEntry(0, getpid(), 0, 0, kEntry);
    // The hardware device of the installer fails: the null type is hooked.
    VeskD3D11FailDriverType(D3D_DRIVER_TYPE_HARDWARE, E_FAIL, 1);
    attached_ = CaptureDllMain(d3d11::TsConfig(), kProcessAttach);
    hooked_ = WaitForLog(", detour err,0");
    VeskD3D11ResetTestControls();
    game_ok_ = g_game.Create(1280, 720);
  }
  static void TearDownTestSuite() {
    CaptureDllMain(d3d11::TsConfig(), kProcessDetach);
    g_game.Destroy();
    delete registry_;
  }
  void SetUp() override {
    ASSERT_TRUE(attached_);
    ASSERT_TRUE(hooked_) << LogText();
    ASSERT_TRUE(game_ok_);
    agent_ = AgentSide::Open(kEntry);
    ASSERT_TRUE(agent_);
  }

  static testing::FakeRegistry* registry_;
  static bool attached_, hooked_, game_ok_;
  std::unique_ptr<AgentSide> agent_;
};
testing::FakeRegistry* D3D11CaptureTest::registry_ = nullptr;
bool D3D11CaptureTest::attached_ = false;
bool D3D11CaptureTest::hooked_ = false;
bool D3D11CaptureTest::game_ok_ = false;

TEST_F(D3D11CaptureTest, InstallerFallsBackToTheNullDriver) {
  const std::string log = LogText();
  EXPECT_NE(log.find("]find lib\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]fail,hr:"), std::string::npos) << log;
  EXPECT_NE(log.find("]1, detour err,0,gle:"), std::string::npos) << log;
}

TEST_F(D3D11CaptureTest, BackBufferArrivesInItsOwnFormat) {
  auto frame = agent_->WaitFrame(&testing::Row32, &Pump);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->pitch, 5120u);
  EXPECT_EQ(frame->slot_unit, 1105920u);
  const uint32_t f = Row32Word(*frame, 0, 0) >> 20;
  EXPECT_EQ(Row32Word(*frame, 0, 0), Game::Word(0, 0, f));
  EXPECT_EQ(Row32Word(*frame, 1279, 0), Game::Word(1279, 0, f));
  EXPECT_EQ(Row32Word(*frame, 17, 719), Game::Word(17, 719, f));  // top row first
  EXPECT_EQ(agent_->status(), 12100u);  // this back end never writes the status
}

TEST_F(D3D11CaptureTest, PaddedRowsResizeAndShrink) {
  VeskD3D11SetMapRowAlignment(256);
  g_game.Resize(1000, 600);  // 4000-byte rows mapped with a pitch of 4096
  auto frame = agent_->WaitFrame(&testing::Row32, &Pump);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1000u);
  EXPECT_EQ(frame->pitch, 4096u);
  const uint32_t f = Row32Word(*frame, 0, 0) >> 20;
  EXPECT_EQ(Row32Word(*frame, 999, 599), Game::Word(999, 599, f));
  const int32_t seq = frame->buffer_seq;

  VeskD3D11SetMapRowAlignment(0);
  g_game.Resize(1920, 1080);
  frame = agent_->WaitFrame(&testing::Row32, &Pump);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  EXPECT_GT(frame->buffer_seq, seq);  // a new mapping, found by name
  EXPECT_EQ(frame->slot_unit, 2488320u);
  EXPECT_EQ(Row32Word(*frame, 1919, 1079), Game::Word(1919, 1079, Row32Word(*frame, 0, 0) >> 20));

  g_game.Resize(1280, 720);
  auto smaller = agent_->WaitFrame(&testing::Row32, &Pump);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->buffer_seq, frame->buffer_seq);
  EXPECT_EQ(smaller->width, 1280u);
}

TEST_F(D3D11CaptureTest, ProbeWithoutCreditRecordsTheSizeOnly) {
  agent_->SetFrameCredit(0);
  agent_->AskProbe();
  const uint32_t copied = agent_->copy_tick();
  platform::SleepMs(2);
  g_game.DrawAndPresent();
  EXPECT_EQ(agent_->probe(), 0u);
  EXPECT_EQ(agent_->width(), g_game.width);
  EXPECT_NE(agent_->present_tick(), 0u);
  EXPECT_EQ(agent_->copy_tick(), copied);
}

TEST_F(D3D11CaptureTest, FailingMapIsLoggedOncePerRunAndPublishesNothing) {
  VeskD3D11FailCall(kVeskD3D11Map, E_FAIL, 3);
  const size_t before = LogText().size();
  const uint32_t copied = agent_->copy_tick();
  for (int i = 0; i < 3; ++i) {
    agent_->SetFrameCredit(5);
    g_game.DrawAndPresent();
  }
  EXPECT_EQ(agent_->copy_tick(), copied);
  const std::string log = LogText().substr(before);
  size_t lines = 0;
  for (size_t at = log.find("]Map,"); at != std::string::npos; at = log.find("]Map,", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_TRUE(agent_->WaitFrame(&testing::Row32, &Pump));  // and copies again
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// Whatever the present itself answers and whatever the block holds, the game
// gets its present's own result, and a run of failures is logged once.
TEST_F(D3D11CaptureTest, PresentResultSurvivesFailuresAndAGarbageBlock) {
  VeskD3D11FailCall(kVeskD3D11Present, DXGI_ERROR_INVALID_CALL, 2);
  agent_->SetFrameCredit(5);
  EXPECT_EQ(g_game.DrawAndPresent(), DXGI_ERROR_INVALID_CALL);  // with a copy
  agent_->SetFrameCredit(0);
  EXPECT_EQ(g_game.DrawAndPresent(), DXGI_ERROR_INVALID_CALL);  // without

  // The frame buffer the block names has vanished (nobody holds it).
  const size_t before = LogText().size();
  agent_->SetBufferSeq(agent_->buffer_seq() + 1000);
  for (int i = 0; i < 3; ++i) {
    agent_->SetFrameCredit(5);
    EXPECT_EQ(g_game.DrawAndPresent(), S_OK);
  }
  EXPECT_EQ(agent_->buffer_seq(), -1);
  EXPECT_EQ(agent_->status(), 13004u);
  EXPECT_EQ(agent_->detail(), 880u);
  EXPECT_EQ(CountOf(LogText().substr(before), "]GetImageBuffer m_err:"), 1u) << LogText();

  // Garbage in every field the hook reads.
  const uint64_t presents = VeskD3D11PresentCount();
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    agent_->Scribble(seed);
    EXPECT_EQ(g_game.DrawAndPresent(), S_OK);
  }
  EXPECT_EQ(VeskD3D11PresentCount(), presents + 30);

  // Cleared like a new block, it gets frames again.
  agent_->ClearFrameFields();
  auto frame = agent_->WaitFrame(&testing::Row32, &Pump);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, g_game.width);
  const uint32_t f = Row32Word(*frame, 0, 0) >> 20;
  EXPECT_EQ(Row32Word(*frame, 5, 7), Game::Word(5, 7, f));
}

TEST_F(D3D11CaptureTest, ZDetachRemovesTheHookAndTheGameGoesOn) {
  ASSERT_TRUE(agent_->WaitFrame(&testing::Row32, &Pump));
  agent_.reset();
  CaptureDllMain(d3d11::TsConfig(), kProcessDetach);
  EXPECT_FALSE(AgentSide::Open(kEntry));
  const uint64_t presents = VeskD3D11PresentCount();
  for (int i = 0; i < 3; ++i)
    g_game.DrawAndPresent();
  EXPECT_EQ(VeskD3D11PresentCount(), presents + 3);
}

}  // namespace
}  // namespace vesk::capture
