// The OpenGL back end in a real OpenGL context under X (Xvfb in CI): the
// test is the game (window, context, drawing, buffer swaps) and plays the
// agent's side of the shared memory through the independent reader.

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "capture/common/test_support/agent_side.h"
#include "capture/gl/k1_config.h"
#include "capture/hook/hook.h"
#include "platform/base/last_error.h"
#include "platform/base/tick.h"
#include "platform/x11/x11_ptr.h"

// X11 last: its macros (None, Bool, Status) clash with other headers.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace vesk::capture {
namespace {

using testing::AgentSide;
using testing::Frame;

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 768;
const char kEntry[] = "K1_HVS_TEST/gl-user/x/4";

struct GlWindow {
  Display* display = nullptr;
  Window window = 0;
  GLXContext context = nullptr;

  bool Open() {
    display = XOpenDisplay(nullptr);
    if (!display)
      return false;
    int attributes[] = {
        GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    const platform::XFreePtr<XVisualInfo> visual(
        glXChooseVisual(display, DefaultScreen(display), attributes));
    if (!visual)
      return false;
    XSetWindowAttributes set = {};
    set.colormap =
        XCreateColormap(display, RootWindow(display, visual->screen), visual->visual, AllocNone);
    window = XCreateWindow(display, RootWindow(display, visual->screen), 0, 0, kWindowWidth,
                           kWindowHeight, 0, visual->depth, InputOutput, visual->visual, CWColormap,
                           &set);
    XMapWindow(display, window);
    XSync(display, False);
    context = glXCreateContext(display, visual.get(), nullptr, True);
    return context && glXMakeCurrent(display, window, context);
  }
  void Close() {
    if (!display)
      return;
    glXMakeCurrent(display, None, nullptr);
    if (context)
      glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
};

GlWindow g_gl;

// Draws four known rectangles into the whole window (bottom-left red,
// bottom-right green, top-left blue, top-right white) and swaps.
void DrawAndSwap(void*) {
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  struct {
    int x, y;
    float r, g, b;
  } quads[] = {{0, 0, 1, 0, 0}, {512, 0, 0, 1, 0}, {0, 384, 0, 0, 1}, {512, 384, 1, 1, 1}};
  for (const auto& q : quads) {
    glScissor(q.x, q.y, 512, 384);
    glClearColor(q.r, q.g, q.b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  glXSwapBuffers(g_gl.display, g_gl.window);
}

// BGR of the pixel at window position (x, y), counted from the bottom-left.
uint32_t PixelAt(const Frame& frame, uint32_t x, uint32_t y) {
  const uint8_t* p = frame.bytes.data() + (y * frame.width + x) * 3;
  return p[0] | p[1] << 8 | p[2] << 16;
}
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

class GlCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::UseFreshTempDir();
    if (!getenv("DISPLAY") || !g_gl.Open())
      return;
    registry_ = testing::FakeRegistry::Create().release();
    registry_->WriteEntry(0, getpid(), 0, 0, kEntry);
    attached_ = CaptureDllMain(K1Config(), kProcessAttach);
  }
  static void TearDownTestSuite() {
    CaptureDllMain(K1Config(), kProcessDetach);
    g_gl.Close();
    delete registry_;
  }
  void SetUp() override {
    if (!g_gl.display)
      GTEST_SKIP() << "no X display with OpenGL";
    ASSERT_TRUE(attached_);
    agent_ = AgentSide::Open(kEntry);
    ASSERT_TRUE(agent_);
    glViewport(0, 0, kWindowWidth, kWindowHeight);
  }

  static testing::FakeRegistry* registry_;
  static bool attached_;
  std::unique_ptr<AgentSide> agent_;
};
testing::FakeRegistry* GlCaptureTest::registry_ = nullptr;
bool GlCaptureTest::attached_ = false;

TEST_F(GlCaptureTest, FrameArrivesAsBgrBottomRowFirst) {
  EXPECT_EQ(agent_->status(), 12100u);
  auto frame = agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1024u);
  EXPECT_EQ(frame->height, 768u);
  EXPECT_EQ(agent_->pitch(), 0u);
  EXPECT_EQ(agent_->status(), 13001u);
  EXPECT_EQ(agent_->detail(), 0u);
  EXPECT_EQ(PixelAt(*frame, 10, 10), kRed);  // memory row 0 is the bottom row
  EXPECT_EQ(PixelAt(*frame, 1000, 10), kGreen);
  EXPECT_EQ(PixelAt(*frame, 10, 700), kBlue);
  EXPECT_EQ(PixelAt(*frame, 1000, 700), kWhite);
  EXPECT_LT(agent_->frame_credit(), 5);  // one credit per copy
}

TEST_F(GlCaptureTest, ViewportOffOriginAndResizeAreFollowed) {
  glViewport(256, 192, 512, 384);
  auto frame = agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 512u);
  EXPECT_EQ(frame->height, 384u);
  EXPECT_EQ(frame->bytes.size(), 512u * 384u * 3u);
  EXPECT_EQ(PixelAt(*frame, 0, 0), kRed);        // window (256, 192)
  EXPECT_EQ(PixelAt(*frame, 511, 383), kWhite);  // window (767, 575)
  const int32_t small_seq = frame->buffer_seq;

  glViewport(0, 0, kWindowWidth, kWindowHeight);
  frame = agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1024u);
  EXPECT_GE(frame->buffer_seq, small_seq);
  EXPECT_EQ(frame->slot_unit, 1024u * 768u / 5 * 6);
  EXPECT_EQ(PixelAt(*frame, 1000, 700), kWhite);

  // Shrinking keeps the mapping.
  glViewport(0, 0, 640, 480);
  auto smaller = agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->buffer_seq, frame->buffer_seq);
  EXPECT_EQ(smaller->width, 640u);
}

// Rows of an odd width are 3 x width bytes apart, however the game left its
// pack alignment: each row carries its own colour, so a row start off by a
// few bytes shows as a sheared picture, which a size check alone would pass.
void DrawRowsAndSwap(void*) {
  glEnable(GL_SCISSOR_TEST);
  for (int y = 0; y < 601; ++y) {
    glScissor(0, y, kWindowWidth, 1);
    glClearColor((y & 0xFF) / 255.0f, ((y >> 8) * 64) / 255.0f, ((y * 7) & 0xFF) / 255.0f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  glXSwapBuffers(g_gl.display, g_gl.window);
}

TEST_F(GlCaptureTest, OddWidthRowsAreNotSheared) {
  glPixelStorei(GL_PACK_ALIGNMENT, 4);  // the game's own choice, as by default
  glViewport(0, 0, 801, 601);
  auto frame = agent_->WaitFrame(&testing::BgrRow, &DrawRowsAndSwap);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 801u);
  ASSERT_EQ(frame->height, 601u);
  ASSERT_EQ(frame->bytes.size(), 801u * 601u * 3u);
  for (uint32_t y = 0; y < 601; ++y) {
    const uint32_t expected = ((y * 7) & 0xFF) | ((y >> 8) * 64) << 8 | (y & 0xFF) << 16;
    ASSERT_EQ(PixelAt(*frame, 0, y), expected) << "row " << y;
    ASSERT_EQ(PixelAt(*frame, 800, y), expected) << "row " << y;
  }
  glViewport(0, 0, kWindowWidth, kWindowHeight);
}

TEST_F(GlCaptureTest, ProbeWithoutCreditRecordsTheSizeOnly) {
  agent_->SetFrameCredit(0);
  agent_->AskProbe();
  glViewport(0, 0, 800, 600);
  const uint32_t copied = agent_->copy_tick();
  platform::SleepMs(2);
  DrawAndSwap(nullptr);
  EXPECT_EQ(agent_->probe(), 2u);
  EXPECT_EQ(agent_->width(), 800u);
  EXPECT_EQ(agent_->height(), 600u);
  EXPECT_NE(agent_->present_tick(), 0u);
  EXPECT_EQ(agent_->copy_tick(), copied);
  EXPECT_EQ(agent_->frame_credit(), 0);
}

// A present of a new size that is not copied (no credit) stores its size in
// the block at once: the frame already in the slot is still read whole, at
// its own size.
TEST_F(GlCaptureTest, TheCopiedFrameKeepsItsSizeWhenTheNextPresentResizes) {
  glViewport(256, 192, 512, 384);
  auto frame = agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap);
  ASSERT_TRUE(frame);
  agent_->SetFrameCredit(0);
  agent_->AskProbe();
  glViewport(0, 0, 800, 600);
  DrawAndSwap(nullptr);
  ASSERT_EQ(agent_->width(), 800u);
  auto again = agent_->ReadFrame(&testing::BgrRow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->copy_tick, frame->copy_tick);
  EXPECT_EQ(again->width, 512u);
  EXPECT_EQ(again->height, 384u);
  EXPECT_EQ(PixelAt(*again, 0, 0), kRed);
  EXPECT_EQ(PixelAt(*again, 511, 383), kWhite);
  glViewport(0, 0, kWindowWidth, kWindowHeight);
}

TEST_F(GlCaptureTest, TooSmallViewportIsReportedNotCopied) {
  glViewport(0, 0, 640, 90);
  const uint32_t copied = agent_->copy_tick();
  agent_->SetFrameCredit(1);
  DrawAndSwap(nullptr);
  EXPECT_EQ(agent_->status(), 13003u);
  EXPECT_EQ(agent_->detail(), 0u);
  EXPECT_EQ(agent_->frame_credit(), 0);
  EXPECT_EQ(agent_->copy_tick(), copied);
}

TEST_F(GlCaptureTest, GamePixelStateIsLeftAsItWas) {
  GLuint pbo = 0;
  auto gen_buffers = reinterpret_cast<void (*)(GLsizei, GLuint*)>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glGenBuffers")));
  auto bind_buffer = reinterpret_cast<void (*)(GLenum, GLuint)>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glBindBuffer")));
  if (gen_buffers && bind_buffer) {
    gen_buffers(1, &pbo);
    bind_buffer(0x88EB /* GL_PIXEL_PACK_BUFFER */, pbo);
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 8);
  glPixelStorei(GL_PACK_ROW_LENGTH, 13);
  glPixelStorei(GL_PACK_SKIP_ROWS, 2);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
  glReadBuffer(GL_FRONT);
  auto frame = agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap);
  ASSERT_TRUE(frame);
  EXPECT_EQ(PixelAt(*frame, 1000, 700), kWhite);  // read unpadded despite the game's state
  GLint value = 0;
  glGetIntegerv(GL_PACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 8);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &value);
  EXPECT_EQ(value, 13);
  glGetIntegerv(GL_PACK_SKIP_ROWS, &value);
  EXPECT_EQ(value, 2);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 2);
  glGetIntegerv(GL_READ_BUFFER, &value);
  EXPECT_EQ(value, GL_FRONT);
  if (pbo) {
    glGetIntegerv(0x88ED /* GL_PIXEL_PACK_BUFFER_BINDING */, &value);
    EXPECT_EQ(static_cast<GLuint>(value), pbo);
    bind_buffer(0x88EB, 0);
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glReadBuffer(GL_BACK);
}

// A frame buffer that has vanished and garbage in the block: the swaps go
// on, and the game's context is left without an error of the hook's.
TEST_F(GlCaptureTest, VanishedFrameBufferAndGarbageBlock) {
  ASSERT_TRUE(agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap));
  agent_->SetBufferSeq(agent_->buffer_seq() + 1000);  // nobody holds that one
  agent_->SetFrameCredit(1);
  DrawAndSwap(nullptr);
  EXPECT_EQ(agent_->buffer_seq(), -1);
  EXPECT_EQ(agent_->status(), 13004u);
  EXPECT_EQ(agent_->detail(), static_cast<uint32_t>(platform::kErrorFileNotFound));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  for (uint32_t seed = 1; seed <= 30; ++seed) {
    agent_->Scribble(seed);
    DrawAndSwap(nullptr);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  agent_->ClearFrameFields();
  auto frame = agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1024u);
  EXPECT_EQ(PixelAt(*frame, 1000, 700), kWhite);
  EXPECT_EQ(agent_->status(), 13001u);
}

// Last in the suite: the module is let go while the game keeps drawing.
TEST_F(GlCaptureTest, ZDetachRemovesTheHookAndTheGameGoesOn) {
  ASSERT_TRUE(agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap));
  agent_.reset();
  CaptureDllMain(K1Config(), kProcessDetach);
  EXPECT_FALSE(AgentSide::Open(kEntry));
  for (int i = 0; i < 5; ++i)
    DrawAndSwap(nullptr);
  // A failed commit of the swap hook refuses the load; its status reaches
  // the block (here one the agent's scan made and holds).
  auto scan = AgentSide::CreateAsScan(kEntry, 2);
  ASSERT_TRUE(scan);
  hook::FailNextCommitForTest(8);
  EXPECT_FALSE(CaptureDllMain(K1Config(), kProcessAttach));
  EXPECT_EQ(LastAttachCode(), 89u);
  EXPECT_EQ(scan->status(), 12009u);
  EXPECT_EQ(scan->detail(), 8u);
  const std::string log = testing::ModuleLogText("k1");
  EXPECT_NE(log.find("]12009,89,8,k1\n"), std::string::npos) << log;
  scan.reset();
  DrawAndSwap(nullptr);

  // Attaching again hooks again (the unhooked code was fully restored).
  ASSERT_TRUE(CaptureDllMain(K1Config(), kProcessAttach));
  agent_ = AgentSide::Open(kEntry);
  ASSERT_TRUE(agent_);
  EXPECT_TRUE(agent_->WaitFrame(&testing::BgrRow, &DrawAndSwap));
}

}  // namespace
}  // namespace vesk::capture
