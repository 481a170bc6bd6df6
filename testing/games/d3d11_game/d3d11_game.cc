// d3d11_game: a test game that renders through the Direct3D 11 stand-in. It
// registers in the shared game registry, loads the capture module given,
// creates a device and swap chain, and presents the moving test picture of
// testing/games/audio/frame_pattern.h (frame n shows PatternColor(n, x, y),
// written into the back buffer with UpdateSubresource before Present). After
// --resize-after frames it resizes the swap chain. It then unloads the
// module and keeps presenting --linger more frames to show it survives.
//
// Flags (besides the common and render flags of
// testing/games/audio/game_support.h; default game key "TS_HVS_LIVE"):
//   --format=F          r10g10b10a2 (default) or b8g8r8a8
//   --driver=D          hardware (default), null, reference, warp
// Environment: VESK_D3D11_FAIL and VESK_D3D11_MAP_ALIGNMENT
// (platform/d3d11/d3d11_test_control.h).
// Exit code 0 when every present succeeded, 1 on a failure, 2 on bad flags.
// Last line: "d3d11_game: done frames=<n> presents=<n> size=<w>x<h>".

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/dxgi.h"
#include "testing/games/audio/audio_player.h"
#include "testing/games/audio/frame_pattern.h"
#include "testing/games/audio/game_support.h"

using namespace vesk::games;

namespace {

struct Options {
  DXGI_FORMAT format = DXGI_FORMAT_R10G10B10A2_UNORM;
  D3D_DRIVER_TYPE driver = D3D_DRIVER_TYPE_HARDWARE;
};

bool ParseFlag(const std::string& arg, Options* o) {
  std::string v;
  if (FlagValue(arg, "format", &v)) {
    return PickChoice<DXGI_FORMAT>(
        v,
        {{"r10g10b10a2", DXGI_FORMAT_R10G10B10A2_UNORM}, {"b8g8r8a8", DXGI_FORMAT_B8G8R8A8_UNORM}},
        &o->format);
  }
  if (FlagValue(arg, "driver", &v)) {
    return PickChoice<D3D_DRIVER_TYPE>(v,
                                       {{"hardware", D3D_DRIVER_TYPE_HARDWARE},
                                        {"null", D3D_DRIVER_TYPE_NULL},
                                        {"reference", D3D_DRIVER_TYPE_REFERENCE},
                                        {"warp", D3D_DRIVER_TYPE_WARP}},
                                       &o->driver);
  }
  return false;
}

class Renderer {
 public:
  ~Renderer() {
    if (context_)
      context_->Release();
    if (device_)
      device_->Release();
    if (swap_chain_)
      swap_chain_->Release();
  }

  bool Create(const RenderOptions& r, const Options& o) {
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = r.width;
    desc.BufferDesc.Height = r.height;
    desc.BufferDesc.RefreshRate = {60, 1};
    desc.BufferDesc.Format = o.format;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    // The stand-in needs no real window; any non-null handle names one.
    desc.OutputWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(1));
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    HRESULT hr =
        D3D11CreateDeviceAndSwapChain(nullptr, o.driver, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                      &desc, &swap_chain_, &device_, nullptr, &context_);
    if (!Succeeded(hr, "D3D11CreateDeviceAndSwapChain"))
      return false;
    width_ = r.width;
    height_ = r.height;
    layout_ =
        o.format == DXGI_FORMAT_B8G8R8A8_UNORM ? PixelLayout::kBgra : PixelLayout::kR10G10B10A2;
    return true;
  }

  bool Frame(uint32_t n) {
    ID3D11Texture2D* back = nullptr;
    HRESULT hr = swap_chain_->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back));
    if (!Succeeded(hr, "GetBuffer"))
      return false;
    pixels_.resize(size_t{width_} * height_ * 4);
    DrawPattern(n, width_, height_, layout_, pixels_.data(), width_ * 4);
    context_->UpdateSubresource(back, 0, nullptr, pixels_.data(), width_ * 4, 0);
    back->Release();
    hr = swap_chain_->Present(0, 0);
    if (!Succeeded(hr, "Present"))
      return false;
    return true;
  }

  bool Resize(uint32_t width, uint32_t height) {
    HRESULT hr = swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
    if (!Succeeded(hr, "ResizeBuffers"))
      return false;
    width_ = width;
    height_ = height;
    Say("resized to %ux%u", width, height);
    return true;
  }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  IDXGISwapChain* swap_chain_ = nullptr;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  PixelLayout layout_ = PixelLayout::kR10G10B10A2;
  std::vector<uint8_t> pixels_;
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
  auto session = GameSession::Start(common, "TS_HVS_LIVE");
  if (!session)
    return 1;
  AudioPlayer audio;
  if (common.audio != "none" && !audio.Start(common.audio, 10, ""))
    return 1;
  Renderer renderer;
  if (!renderer.Create(render, options))
    return 1;
  bool ok = true;
  int presented = RunFrames(
      render, common, session.get(),
      [&renderer](uint32_t width, uint32_t height) { return renderer.Resize(width, height); },
      [&renderer](uint32_t n) { return renderer.Frame(n); }, &ok);
  audio.Stop();
  Say("done frames=%d presents=%d size=%ux%u", render.frames + common.linger, presented,
      renderer.width(), renderer.height());
  return ok ? 0 : 1;
}
