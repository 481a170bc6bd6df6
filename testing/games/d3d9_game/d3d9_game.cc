// d3d9_game: a test game that renders through the Direct3D 9 stand-in. It
// registers in the shared game registry, opens a visible X11 window carrying
// its process id (when DISPLAY is set; this is the window an end-of-scene
// capture looks for), loads the capture module given, creates a device
// (HAL or null-reference) and draws the moving test picture of
// testing/games/audio/frame_pattern.h each frame: BeginScene, the picture
// copied into the back buffer (UpdateSurface from a system-memory surface),
// EndScene, Present. After --resize-after frames it resets the device to
// the new size. It then unloads the module and keeps drawing --linger more
// frames to show it survives.
//
// Flags (besides the common and render flags of
// testing/games/audio/game_support.h, the resize being a Reset; default game
// key "MRRW_HVS_LIVE" for --device=nullref, "K2_HVS_LIVE" else):
//   --device=D          hal (default), nullref or ref
//   --format=F          x8r8g8b8 (default), a8r8g8b8 or r5g6b5
//   --multisample=N     back-buffer samples (default 0); the picture is then
//                       drawn with Clear as rows of PatternColor(n, 0, y)
//   --no-window         no X11 window (the device gets a placeholder handle)
//   --window-wait-ms=N  time the window is given to appear before the module
//                       is loaded (default 200)
// Environment: VESK_D3D9_FAIL and VESK_D3D9_PITCH_ALIGNMENT
// (platform/d3d9/d3d9_test_control.h).
// Exit code 0 when every frame succeeded, 1 on a failure, 2 on bad flags.
// Last line: "d3d9_game: done frames=<n> scenes=<n> size=<w>x<h>".

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/tick.h"
#include "platform/d3d9/d3d9.h"
#include "platform/test_support/wait.h"
#include "testing/games/audio/audio_player.h"
#include "testing/games/audio/frame_pattern.h"
#include "testing/games/audio/game_support.h"

// X11 last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/open_display.h"

using namespace vesk::games;

namespace {

struct Options {
  D3DDEVTYPE device = D3DDEVTYPE_HAL;
  D3DFORMAT format = D3DFMT_X8R8G8B8;
  D3DMULTISAMPLE_TYPE multisample = D3DMULTISAMPLE_NONE;
  bool window = true;
  int window_wait_ms = 200;
};

bool ParseFlag(const std::string& arg, Options* o) {
  std::string v;
  if (arg == "--no-window") {
    o->window = false;
    return true;
  }
  if (FlagValue(arg, "device", &v)) {
    return PickChoice<D3DDEVTYPE>(
        v, {{"hal", D3DDEVTYPE_HAL}, {"nullref", D3DDEVTYPE_NULLREF}, {"ref", D3DDEVTYPE_REF}},
        &o->device);
  }
  if (FlagValue(arg, "window-wait-ms", &v)) {
    o->window_wait_ms = std::atoi(v.c_str());
    return o->window_wait_ms >= 0;
  }
  if (FlagValue(arg, "multisample", &v)) {
    int samples = std::atoi(v.c_str());
    if (samples != 0 && (samples < 2 || samples > 16))
      return false;
    o->multisample = static_cast<D3DMULTISAMPLE_TYPE>(samples);
    return true;
  }
  if (FlagValue(arg, "format", &v)) {
    return PickChoice<D3DFORMAT>(
        v,
        {{"x8r8g8b8", D3DFMT_X8R8G8B8}, {"a8r8g8b8", D3DFMT_A8R8G8B8}, {"r5g6b5", D3DFMT_R5G6B5}},
        &o->format);
  }
  return false;
}

// The game's visible top-level window, with _NET_WM_PID set.
class GameWindow {
 public:
  ~GameWindow() {
    if (display_) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }
  bool Open(uint32_t width, uint32_t height) {
    display_ = vesk::platform::OpenXDisplay().release();  // tried again on a busy server
    if (!display_)
      return false;
    window_ =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
    unsigned long pid = static_cast<unsigned long>(getpid());
    Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    XChangeProperty(display_, window_, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(display_, window_, "d3d9_game");
    XSelectInput(display_, window_, StructureNotifyMask);
    XMapWindow(display_, window_);
    XFlush(display_);
    // Wait for the window to be mapped, so a window search finds it visible.
    vesk::test::WaitUntil([&] {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify)
          return true;
      }
      return false;
    });
    return true;
  }
  void Resize(uint32_t width, uint32_t height) {
    if (!display_)
      return;
    XResizeWindow(display_, window_, width, height);
    XFlush(display_);
  }
  HWND handle() const {
    return display_ ? reinterpret_cast<HWND>(static_cast<uintptr_t>(window_))
                    : reinterpret_cast<HWND>(static_cast<uintptr_t>(1));
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

PixelLayout LayoutOf(D3DFORMAT format) {
  return format == D3DFMT_R5G6B5 ? PixelLayout::kR5G6B5 : PixelLayout::kBgra;
}

class Renderer {
 public:
  ~Renderer() {
    if (staging_)
      staging_->Release();
    if (device_)
      device_->Release();
    if (d3d_)
      d3d_->Release();
  }

  bool Create(const RenderOptions& r, const Options& o, HWND window) {
    options_ = o;
    d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    if (!d3d_) {
      Say("Direct3DCreate9 failed");
      return false;
    }
    D3DPRESENT_PARAMETERS params = Params(r.width, r.height, window);
    HRESULT hr = d3d_->CreateDevice(D3DADAPTER_DEFAULT, o.device, window,
                                    D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params, &device_);
    if (!Succeeded(hr, "CreateDevice"))
      return false;
    window_ = window;
    width_ = r.width;
    height_ = r.height;
    return true;
  }

  bool Frame(uint32_t n) {
    HRESULT hr = device_->BeginScene();
    if (SUCCEEDED(hr))
      hr = Draw(n);
    if (SUCCEEDED(hr))
      hr = device_->EndScene();
    if (SUCCEEDED(hr))
      hr = device_->Present(nullptr, nullptr, nullptr, nullptr);
    if (FAILED(hr)) {
      Say("frame %u failed, hr 0x%08X", n, static_cast<unsigned>(hr));
      return false;
    }
    ++scenes_;
    return true;
  }

  bool Reset(uint32_t width, uint32_t height) {
    if (staging_) {
      staging_->Release();
      staging_ = nullptr;
    }
    D3DPRESENT_PARAMETERS params = Params(width, height, window_);
    HRESULT hr = device_->Reset(&params);
    if (!Succeeded(hr, "Reset"))
      return false;
    width_ = width;
    height_ = height;
    Say("reset to %ux%u", width, height);
    return true;
  }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  int scenes() const { return scenes_; }

 private:
  D3DPRESENT_PARAMETERS Params(uint32_t width, uint32_t height, HWND window) const {
    D3DPRESENT_PARAMETERS p{};
    p.BackBufferWidth = width;
    p.BackBufferHeight = height;
    p.BackBufferFormat = options_.format;
    p.BackBufferCount = 1;
    p.MultiSampleType = options_.multisample;
    p.SwapEffect = D3DSWAPEFFECT_DISCARD;
    p.hDeviceWindow = window;
    p.Windowed = TRUE;
    return p;
  }

  HRESULT Draw(uint32_t n) {
    IDirect3DSurface9* back = nullptr;
    HRESULT hr = device_->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back);
    if (FAILED(hr))
      return hr;
    if (options_.multisample != D3DMULTISAMPLE_NONE) {
      // Rows of one colour each: Clear is what reaches a multisampled target.
      for (uint32_t y = 0; y < height_ && SUCCEEDED(hr); ++y) {
        D3DRECT row{0, static_cast<LONG>(y), static_cast<LONG>(width_), static_cast<LONG>(y + 1)};
        hr = device_->Clear(1, &row, D3DCLEAR_TARGET, PackBgra(PatternColor(n, 0, y)), 1.0f, 0);
      }
      back->Release();
      return hr;
    }
    if (!staging_) {
      hr = device_->CreateOffscreenPlainSurface(width_, height_, options_.format, D3DPOOL_SYSTEMMEM,
                                                &staging_, nullptr);
    }
    D3DLOCKED_RECT locked{};
    if (SUCCEEDED(hr))
      hr = staging_->LockRect(&locked, nullptr, D3DLOCK_DISCARD);
    if (SUCCEEDED(hr)) {
      DrawPattern(n, width_, height_, LayoutOf(options_.format),
                  static_cast<uint8_t*>(locked.pBits), static_cast<uint32_t>(locked.Pitch));
      staging_->UnlockRect();
      hr = device_->UpdateSurface(staging_, nullptr, back, nullptr);
    }
    back->Release();
    return hr;
  }

  Options options_;
  IDirect3D9* d3d_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
  IDirect3DSurface9* staging_ = nullptr;
  HWND window_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  int scenes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CommonOptions common;
  RenderOptions render;
  Options options;
  if (!ParseGameFlags(argc, argv, &common, &render,
                      [&options](const std::string& arg) { return ParseFlag(arg, &options); })) {
    return 2;
  }
  // The window comes first: an end-of-scene capture looks for it once.
  GameWindow window;
  if (options.window && std::getenv("DISPLAY") != nullptr) {
    if (!window.Open(render.width, render.height)) {
      const int error = errno;
      Say("cannot open the X display %s (%s)", std::getenv("DISPLAY"), strerror(error));
      return 1;
    }
    vesk::platform::SleepMs(static_cast<uint32_t>(options.window_wait_ms));
  }
  auto session = GameSession::Start(
      common, options.device == D3DDEVTYPE_NULLREF ? "MRRW_HVS_LIVE" : "K2_HVS_LIVE");
  if (!session)
    return 1;
  AudioPlayer audio;
  if (common.audio != "none" && !audio.Start(common.audio, 10, ""))
    return 1;
  Renderer renderer;
  if (!renderer.Create(render, options, window.handle()))
    return 1;
  bool ok = true;
  RunFrames(
      render, common, session.get(),
      [&](uint32_t width, uint32_t height) {
        window.Resize(width, height);
        return renderer.Reset(width, height);
      },
      [&renderer](uint32_t n) { return renderer.Frame(n); }, &ok);
  audio.Stop();
  Say("done frames=%d scenes=%d size=%ux%u", render.frames + common.linger, renderer.scenes(),
      renderer.width(), renderer.height());
  return ok ? 0 : 1;
}
