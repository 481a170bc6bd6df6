#include "capture/d3d9/d3d9_capture.h"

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
#include "platform/base/process_info.h"
#include "platform/base/tick.h"
#include "platform/d3d9/d3d9.h"

namespace vesk::capture::d3d9 {

namespace {

const char kGraphicsLibrary[] = "libvesk_d3d9.so";  // the game's "d3d9.dll"
constexpr int kWindowLooks = 31;
constexpr uint32_t kWindowWaitMs = 2000;
constexpr int kSlotEndScene = 42;

using EndSceneFn = HRESULT (*)(IDirect3DDevice9*);
using Direct3DCreate9Fn = decltype(&Direct3DCreate9);

// What differs between the two modules.
struct Flavour {
  D3DDEVTYPE device_type;
  bool frame_buffer_code_detail;  // detail with 13004: frame-buffer code, else last error
  int no_window, no_direct3d, device_failed, no_entry, commit_failed;  // log line numbers
};
constexpr Flavour kMrrw = {D3DDEVTYPE_NULLREF, true, 184, 190, 206, 223, 233};
constexpr Flavour kK2 = {D3DDEVTYPE_HAL, false, 183, 189, 205, 222, 232};

const Flavour* g_flavour = &kMrrw;
void* g_end_scene = nullptr;  // function, then trampoline
bool g_hooked = false;
// The system-memory surface of the read-back, with what it was made for.
IDirect3DSurface9* g_sysmem = nullptr;
D3DFORMAT g_sysmem_format = D3DFMT_UNKNOWN;
UINT g_sysmem_width = 0, g_sysmem_height = 0;
uint32_t g_sysmem_pitch = 0;  // 0 until known

// The copy pass (credit taken): the source surface into the frame slot.
void CopyFrame(CaptureInfo& info,
               IDirect3DDevice9* device,
               IDirect3DSurface9* source,
               const D3DSURFACE_DESC& desc) {
  StoreStatus(info, CILE_CAPTURE_SUCCESS, 0);
  if (desc.Width < 100 || desc.Height < 100) {
    StoreStatus(info, CILE_TOO_SMALL_VIEWPORT_ERROR, 0);
    return;
  }
  if (!g_sysmem || g_sysmem_format != desc.Format || g_sysmem_width != desc.Width ||
      g_sysmem_height != desc.Height) {
    SafeRelease(g_sysmem);
    HRESULT hr = device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                     D3DPOOL_SYSTEMMEM, &g_sysmem, nullptr);
    if (FAILED(hr) || !g_sysmem) {
      g_sysmem = nullptr;
      StoreStatus(info, CILE_CREATEOFFSCREENPLAINSURFACE_ERROR, static_cast<uint32_t>(hr));
      return;
    }
    g_sysmem_format = desc.Format;
    g_sysmem_width = desc.Width;
    g_sysmem_height = desc.Height;
    // Its row pitch, so the frame buffer is sized for the rows as they are
    // copied (padded rows included).
    D3DLOCKED_RECT probe = {};
    g_sysmem_pitch = 0;
    if (SUCCEEDED(g_sysmem->LockRect(&probe, nullptr, D3DLOCK_READONLY)) && probe.Pitch > 0) {
      g_sysmem_pitch = static_cast<uint32_t>(probe.Pitch);
      g_sysmem->UnlockRect();
    }
  }
  FrameBufferWriter& writer = Module().frame_buffer;
  if (!writer.TryLock())
    return;  // another device's thread is copying
  FrameSlot slot;
  platform::SetLastError(0);
  const uint32_t code = writer.Acquire(uint64_t{g_sysmem_pitch} * desc.Height, &slot);
  if (code != kFrameBufferOk) {
    StoreStatus(info, CILE_GETMAPFILEBUFFER_ERROR,
                g_flavour->frame_buffer_code_detail ? code : platform::GetLastError());
    writer.Unlock();
    return;
  }
  HRESULT hr = device->GetRenderTargetData(source, g_sysmem);
  if (FAILED(hr)) {
    StoreStatus(info, CILE_GETRENDERTARGETDATA_ERROR, static_cast<uint32_t>(hr));
    writer.Unlock();
    return;
  }
  D3DLOCKED_RECT locked = {};
  hr = g_sysmem->LockRect(&locked, nullptr, D3DLOCK_READONLY | D3DLOCK_NO_DIRTY_UPDATE);
  if (SUCCEEDED(hr) && locked.pBits && locked.Pitch > 0) {
    // Padded rows that do not fit the slot: no partial frame is published.
    if (!writer.CopyRows(slot, locked.pBits, static_cast<uint32_t>(locked.Pitch),
                         static_cast<uint16_t>(desc.Width), static_cast<uint16_t>(desc.Height)))
      StoreStatus(info, CILE_GETMAPFILEBUFFER_ERROR, kFrameBufferCreateFailed);
    g_sysmem->UnlockRect();
  }
  writer.Unlock();
}

HRESULT EndSceneHook(IDirect3DDevice9* device) {
  HookScope scope;
  const auto real = reinterpret_cast<EndSceneFn>(
      std::atomic_ref<void*>(g_end_scene).load(std::memory_order_acquire));
  CaptureInfo* info = CurrentCaptureInfo();
  if (!info || (Load(info->frame_credit) <= 0 && Load(info->probe) != kProbeAsk))
    return real(device);

  IDirect3DSurface9* back_buffer = nullptr;
  HRESULT hr = device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back_buffer);
  if (FAILED(hr) || !back_buffer) {
    StoreStatus(*info, CILE_GETBACKBUFFER_ERROR, static_cast<uint32_t>(hr));
    return real(device);
  }
  D3DSURFACE_DESC desc = {};
  back_buffer->GetDesc(&desc);
  Store(info->width, static_cast<uint16_t>(desc.Width));
  Store(info->height, static_cast<uint16_t>(desc.Height));
  Store(info->present_tick, platform::GetTickCount());
  uint32_t asked = kProbeAsk;
  std::atomic_ref<uint32_t>(info->probe).compare_exchange_strong(asked, kProbeAnswered);

  IDirect3DSurface9* source = back_buffer;
  if (desc.MultiSampleType != D3DMULTISAMPLE_NONE) {
    IDirect3DSurface9* resolved = nullptr;
    hr = device->CreateRenderTarget(desc.Width, desc.Height, desc.Format, D3DMULTISAMPLE_NONE, 0,
                                    FALSE, &resolved, nullptr);
    if (FAILED(hr) || !resolved) {
      StoreStatus(*info, CILE_CREATERENDERTARGET_ERROR, static_cast<uint32_t>(hr));
      SafeRelease(back_buffer);
      return real(device);
    }
    hr = device->StretchRect(back_buffer, nullptr, resolved, nullptr, D3DTEXF_NONE);
    if (FAILED(hr)) {
      StoreStatus(*info, CILE_STRETCHRECT_ERROR, static_cast<uint32_t>(hr));
      SafeRelease(resolved);
      SafeRelease(back_buffer);
      return real(device);
    }
    SafeRelease(back_buffer);
    source = resolved;
  }
  if (TakeCredit(info->frame_credit))
    CopyFrame(*info, device, source, desc);
  SafeRelease(source);
  return real(device);
}

void InstallEndSceneHook(const Flavour& flavour) {
  g_flavour = &flavour;
  void* library = WaitForGraphicsLibrary(kGraphicsLibrary);
  if (!library)
    return;
  // The game's window may appear after its graphics library is loaded: look
  // again within the same wait as for the library.
  HWND window = nullptr;
  for (int look = 0; look < kWindowLooks && !window; ++look) {
    window = FindGameWindow(platform::CurrentProcessId());
    if (!window && !SleepUnlessStopping(RetryWaitMs(kWindowWaitMs)))
      return;
  }
  if (!window) {
    ModuleLogLine() << "Failed to create temp window:" << flavour.no_window;
    return;
  }
  auto create = reinterpret_cast<Direct3DCreate9Fn>(dlsym(library, "Direct3DCreate9"));
  IDirect3D9* direct3d = create ? create(D3D_SDK_VERSION) : nullptr;
  if (!direct3d) {
    ModuleLogLine() << "Failed to Direct3DCreate9:" << flavour.no_direct3d;
    return;
  }
  D3DPRESENT_PARAMETERS params = {};
  params.BackBufferFormat = D3DFMT_UNKNOWN;
  params.SwapEffect = D3DSWAPEFFECT_DISCARD;
  params.hDeviceWindow = window;
  params.Windowed = TRUE;
  IDirect3DDevice9* device = nullptr;
  HRESULT hr = direct3d->CreateDevice(D3DADAPTER_DEFAULT, flavour.device_type, window,
                                      D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params, &device);
  if (FAILED(hr) || !device) {
    if (flavour.device_type == D3DDEVTYPE_NULLREF) {
      direct3d->Release();
      ModuleLogLine() << "Failed to CreateDevice:" << flavour.device_failed;
    } else {
      ModuleLogLine() << "Failed to CreateDevice:" << flavour.device_failed << "," << hr << ","
                      << platform::GetLastError();
    }
    return;
  }
  g_end_scene = (*reinterpret_cast<void***>(device))[kSlotEndScene];
  if (!g_end_scene) {
    ModuleLogLine() << "CILE_ENDSCENE_FPTR_NULL" << flavour.no_entry;
    return;
  }
  if (AttachHook(&g_end_scene, reinterpret_cast<void*>(&EndSceneHook)) != 0) {
    ModuleLogLine() << "CILE_DETOUR_TRANSACTION_COMMIT_FAILED" << flavour.commit_failed;
    return;
  }
  g_hooked = true;
  // The throw-away device and the Direct3D object stay alive.
}

ModuleConfig MakeConfig(const char* label, void (*installer)(), void (*audio_thread)()) {
  ModuleConfig c{};
  c.label = label;
  c.start_graphics_thread = installer;
  c.detach_graphics = &DetachEndSceneHook;
  c.audio_thread = audio_thread;
  c.detach_audio = &audio::DetachAudioHooks;
  c.release_audio = &audio::ReleaseAudioState;
  return c;
}

}  // namespace

void InstallEndSceneHookMrrw() {
  InstallEndSceneHook(kMrrw);
}
void InstallEndSceneHookK2() {
  InstallEndSceneHook(kK2);
}

void DetachEndSceneHook() {
  if (!g_hooked)
    return;
  if (DetachHook(&g_end_scene, reinterpret_cast<void*>(&EndSceneHook)) == 0)
    g_hooked = false;
  else
    ModuleLogLine() << "detach end-scene hook failed";
}

const ModuleConfig& MrrwConfig() {
  static const ModuleConfig config =
      MakeConfig("mrrw", &InstallEndSceneHookMrrw, &audio::MrrwAudioThread);
  return config;
}

const ModuleConfig& K2Config() {
  static const ModuleConfig config =
      MakeConfig("k2", &InstallEndSceneHookK2, &audio::K2AudioThread);
  return config;
}

}  // namespace vesk::capture::d3d9
