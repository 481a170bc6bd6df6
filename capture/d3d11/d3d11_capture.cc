#include "capture/d3d11/d3d11_capture.h"

#include <dlfcn.h>
#include <string.h>

#include <algorithm>

#include "capture/audio/audio_hooks.h"
#include "capture/module/com_release.h"
#include "capture/module/hooking.h"
#include "capture/module/module_log.h"
#include "capture/module/module_window.h"
#include "common/src/global_code.h"
#include "platform/base/last_error.h"
#include "platform/base/tick.h"
#include "platform/d3d11/d3d11.h"

namespace vesk::capture::d3d11 {

namespace {

// "d3d11.dll" and "dxgi.dll" of the game: one library here.
const char kGraphicsLibrary[] = "libvesk_d3d11.so";
constexpr int kSlotPresent = 8;
constexpr uint32_t kWindowStyle = 0x00CF0000;      // WS_OVERLAPPEDWINDOW
constexpr uint32_t kClassStyle = 0x0002 | 0x0001;  // CS_HREDRAW | CS_VREDRAW

using PresentFn = HRESULT (*)(IDXGISwapChain*, UINT, UINT);
using CreateDeviceAndSwapChainFn = decltype(&D3D11CreateDeviceAndSwapChain);

void* g_present = nullptr;  // function, then trampoline
bool g_hooked = false;
// Kept for the life of the process once made (only the hook touches them).
ID3D11Device* g_device = nullptr;
ID3D11DeviceContext* g_context = nullptr;
ID3D11Texture2D* g_staging = nullptr;
LogOnce g_log_once;

// The copy pass of one present: the back buffer through the staging texture
// into the frame slot. Returns with everything it mapped unmapped.
void CopyFrame(CaptureInfo& info,
               IDXGISwapChain* swap_chain,
               ID3D11Texture2D* back_buffer,
               const D3D11_TEXTURE2D_DESC& desc) {
  HRESULT hr;
  if (!g_device) {
    hr = swap_chain->GetDevice(IID_ID3D11Device, reinterpret_cast<void**>(&g_device));
    if (FAILED(hr) || !g_device) {
      g_device = nullptr;
      if (g_log_once.Fire())
        ModuleLogLine() << "GetDevice hr:" << hr << ", gle:" << platform::GetLastError();
      return;
    }
  }
  if (!g_staging) {
    D3D11_TEXTURE2D_DESC staging = desc;
    staging.Usage = D3D11_USAGE_STAGING;
    staging.BindFlags = 0;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging.MiscFlags &= D3D11_RESOURCE_MISC_TEXTURECUBE;
    hr = g_device->CreateTexture2D(&staging, nullptr, &g_staging);
    if (FAILED(hr) || !g_staging) {
      g_staging = nullptr;
      if (g_log_once.Fire())
        ModuleLogLine() << "CreateTexture2D hr:" << hr << ", gle:" << platform::GetLastError();
      return;
    }
  }
  if (!g_context)
    g_device->GetImmediateContext(&g_context);
  if (!g_context)
    return;

  g_context->CopyResource(g_staging, back_buffer);
  D3D11_MAPPED_SUBRESOURCE mapped = {};
  hr = g_context->Map(g_staging, 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr) || !mapped.pData) {
    // Nothing mapped: no pitch, no copy, nothing published.
    if (g_log_once.Fire())
      ModuleLogLine() << "Map," << hr;
    return;
  }
  FrameBufferWriter& writer = Module().frame_buffer;
  if (writer.TryLock()) {
    const uint64_t frame_bytes = uint64_t{mapped.RowPitch} * desc.Height;
    FrameSlot slot;
    const uint32_t code = writer.Acquire(frame_bytes, &slot);
    if (code != kFrameBufferOk) {
      if (g_log_once.Fire())
        ModuleLogLine() << "GetImageBuffer m_err:" << code;
      // A block the agent has given up on (buffer_seq -1) gets no frames
      // any more: say so rather than leave the status at "capturing".
      if (code == kFrameBufferNoBlock)
        StoreStatus(info, CILE_GETMAPFILEBUFFER_ERROR, code);
    } else if (writer.CopyRows(slot, mapped.pData, mapped.RowPitch,
                               static_cast<uint16_t>(desc.Width),
                               static_cast<uint16_t>(desc.Height))) {
      g_log_once.Reset();
    }
    writer.Unlock();
  }
  g_context->Unmap(g_staging, 0);
}

HRESULT PresentHook(IDXGISwapChain* swap_chain, UINT sync_interval, UINT flags) {
  HookScope scope;
  const auto real = reinterpret_cast<PresentFn>(
      std::atomic_ref<void*>(g_present).load(std::memory_order_acquire));
  CaptureInfo* info = CurrentCaptureInfo();
  if (!info) {
    if (g_log_once.Fire())
      ModuleLogLine() << "ci fail";
    return real(swap_chain, sync_interval, flags);
  }
  if (Load(info->frame_credit) <= 0 && Load(info->probe) == 0)
    return real(swap_chain, sync_interval, flags);

  ID3D11Texture2D* back_buffer = nullptr;
  HRESULT hr =
      swap_chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back_buffer));
  if (FAILED(hr) || !back_buffer) {
    if (g_log_once.Fire())
      ModuleLogLine() << "GetBuffe hr:" << hr << ", gle:" << platform::GetLastError();
    return real(swap_chain, sync_interval, flags);
  }
  D3D11_TEXTURE2D_DESC desc = {};
  back_buffer->GetDesc(&desc);
  if (desc.Width != Load(info->width) || desc.Height != Load(info->height)) {
    Store(info->width, static_cast<uint16_t>(desc.Width));
    Store(info->height, static_cast<uint16_t>(desc.Height));
    SafeRelease(g_staging);
  }
  Store(info->probe, uint32_t{0});
  Store(info->present_tick, platform::GetTickCount());
  if (TakeCredit(info->frame_credit))
    CopyFrame(*info, swap_chain, back_buffer, desc);
  back_buffer->Release();
  return real(swap_chain, sync_interval, flags);
}

}  // namespace

void InstallPresentHook() {
  void* library = WaitForGraphicsLibrary(kGraphicsLibrary);
  if (!library)
    return;
  auto create =
      reinterpret_cast<CreateDeviceAndSwapChainFn>(dlsym(library, "D3D11CreateDeviceAndSwapChain"));
  if (!create) {
    ModuleLogLine() << "Fail GMH"
                    << ",gle:" << 127;
    return;
  }

  RegisterHiddenWindowClass(u"wqdll", kClassStyle, 80);
  HWND window = CreateHiddenWindow(u"wqdll", u"wqdllw", kWindowStyle, 0, 0, 100, 100);

  DXGI_SWAP_CHAIN_DESC desc = {};
  desc.BufferDesc.Format = DXGI_FORMAT_R10G10B10A2_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 1;
  desc.OutputWindow = window;
  desc.Windowed = TRUE;
  desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;

  const D3D_DRIVER_TYPE types[] = {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_NULL,
                                   D3D_DRIVER_TYPE_SOFTWARE, D3D_DRIVER_TYPE_REFERENCE};
  for (int index = 0; index < 4; ++index) {
    IDXGISwapChain* swap_chain = nullptr;
    ID3D11Device* device = nullptr;
    HRESULT hr = create(nullptr, types[index], nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &desc,
                        &swap_chain, &device, nullptr, nullptr);
    if (FAILED(hr) || !swap_chain) {
      ModuleLogLine() << "fail,hr:" << hr << ",gle:" << platform::GetLastError();
      if (device)
        device->Release();
      continue;
    }
    g_present = (*reinterpret_cast<void***>(swap_chain))[kSlotPresent];
    const long commit = AttachHook(&g_present, reinterpret_cast<void*>(&PresentHook));
    g_hooked = commit == 0;
    ModuleLogLine() << index << ", detour err," << commit << ",gle:" << platform::GetLastError();
    swap_chain->Release();
    if (device)
      device->Release();
    break;
  }
  DestroyHiddenWindow(window);
  UnregisterHiddenWindowClass(u"wqdll");
}

void DetachPresentHook() {
  if (!g_hooked)
    return;
  if (DetachHook(&g_present, reinterpret_cast<void*>(&PresentHook)) == 0)
    g_hooked = false;
  else
    ModuleLogLine() << "detach present hook failed";
}

const ModuleConfig& TsConfig() {
  static const ModuleConfig config = [] {
    ModuleConfig c{};
    c.label = "TS";
    c.start_graphics_thread = &InstallPresentHook;
    c.detach_graphics = &DetachPresentHook;
    c.audio_thread = &audio::TsAudioThread;
    c.detach_audio = &audio::DetachAudioHooks;
    c.release_audio = &audio::ReleaseAudioState;
    return c;
  }();
  return config;
}

}  // namespace vesk::capture::d3d11
