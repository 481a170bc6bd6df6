// Software Direct3D 9: one device class for every device type, back buffers
// and surfaces in CPU memory, scenes, presents with a front buffer, read-back
// through system-memory surfaces, resolve and fill operations.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/com/failure_switch.h"
#include "platform/com/ref_count.h"
#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/d3d9_test_control.h"

namespace vesk::platform {
namespace {

constexpr int kDeviceTypes = 5;  // indices are D3DDEVTYPE values
constexpr int kCalls = 10;       // VeskD3D9Call values
constexpr UINT kMaxSurfaceSize = 16384;

struct Knobs {
  FailureSwitch device_type[kDeviceTypes];
  FailureSwitch calls[kCalls];
  std::atomic<UINT> pitch_alignment{0};
  std::atomic<UINT> default_width{640};
  std::atomic<UINT> default_height{480};
  std::atomic<D3DFORMAT> default_format{D3DFMT_X8R8G8B8};
  std::atomic<uint64_t> end_scenes{0};
  std::atomic<uint64_t> presents{0};
  std::atomic<int64_t> live_objects{0};
};

Knobs& K() {
  static Knobs* knobs = new Knobs();  // never destroyed: used until the process ends
  return *knobs;
}

bool Fail(VeskD3D9Call call, HRESULT* hr) {
  return K().calls[call].Take(hr);
}

UINT BytesPerPixel(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
      return 4;
    case D3DFMT_R5G6B5:
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
      return 2;
    default:
      return 0;
  }
}

bool ValidMultisample(D3DMULTISAMPLE_TYPE type) {
  return type == D3DMULTISAMPLE_NONE || type == D3DMULTISAMPLE_NONMASKABLE ||
         (type >= 2 && type <= 16);
}

// The bytes of one pixel of `format` for the colour 0xAARRGGBB.
void PackColor(D3DFORMAT format, D3DCOLOR color, uint8_t out[4]) {
  uint32_t a = color >> 24, r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
  uint16_t word = 0;
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
      std::memcpy(out, &color, 4);  // little-endian: B, G, R, A
      return;
    case D3DFMT_R5G6B5:
      word = static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
      break;
    case D3DFMT_X1R5G5B5:
    case D3DFMT_A1R5G5B5:
      word =
          static_cast<uint16_t>(((a >> 7) << 15) | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
      break;
    default:
      break;
  }
  std::memcpy(out, &word, 2);
}

class Direct3D;
class Device;

class Surface final : public ComObject<Surface, IDirect3DSurface9> {
  friend class ComObject<Surface, IDirect3DSurface9>;

 public:
  // `device_ref`: whether the surface holds a reference on its device (every
  // surface but the device's own back buffers, which the device holds).
  Surface(Device* device, bool device_ref, const D3DSURFACE_DESC& desc, bool lockable);

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IDirect3DSurface9>(
        this, riid, object, {IID_IUnknown, IID_IDirect3DResource9, IID_IDirect3DSurface9});
  }

  HRESULT GetDevice(IDirect3DDevice9** device) override;
  HRESULT SetPrivateData(REFGUID, const void*, DWORD, DWORD) override { return E_NOTIMPL; }
  HRESULT GetPrivateData(REFGUID, void*, DWORD*) override { return E_NOTIMPL; }
  HRESULT FreePrivateData(REFGUID) override { return E_NOTIMPL; }
  DWORD SetPriority(DWORD priority) override {
    DWORD old = priority_;
    priority_ = priority;
    return old;
  }
  DWORD GetPriority() override { return priority_; }
  void PreLoad() override {}
  D3DRESOURCETYPE GetType() override { return D3DRTYPE_SURFACE; }
  HRESULT GetContainer(REFIID riid, void** container) override;
  HRESULT GetDesc(D3DSURFACE_DESC* desc) override {
    if (desc == nullptr)
      return D3DERR_INVALIDCALL;
    *desc = desc_;
    return S_OK;
  }
  HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override;
  HRESULT UnlockRect() override;
  HRESULT GetDC(void**) override { return E_NOTIMPL; }
  HRESULT ReleaseDC(void*) override { return E_NOTIMPL; }

  const D3DSURFACE_DESC& desc() const { return desc_; }
  UINT bpp() const { return BytesPerPixel(desc_.Format); }
  bool multisampled() const { return desc_.MultiSampleType != D3DMULTISAMPLE_NONE; }
  bool render_target() const { return (desc_.Usage & D3DUSAGE_RENDERTARGET) != 0; }
  void DetachDevice() { device_ = nullptr; }

  // Copies a rectangle of `source` (same format) to (dx, dy), scaled to
  // dw × dh by nearest pixel. False when either surface is locked.
  bool Blit(Surface* source, const RECT& from, LONG dx, LONG dy, LONG dw, LONG dh);
  // Fills a rectangle with one colour. False when locked.
  bool Fill(const RECT& rect, D3DCOLOR color);
  // Rows of pixels, top first, without padding.
  std::vector<uint8_t> Pixels();

 private:
  ~Surface();

  Device* device_;
  bool device_ref_;
  D3DSURFACE_DESC desc_;
  bool lockable_;
  DWORD priority_ = 0;
  UINT pitch_;
  Mutex mutex_;
  bool locked_ RTC_GUARDED_BY(mutex_) = false;
  std::vector<uint8_t> pixels_ RTC_GUARDED_BY(mutex_);
};

RECT WholeRect(const D3DSURFACE_DESC& desc) {
  return RECT{0, 0, static_cast<LONG>(desc.Width), static_cast<LONG>(desc.Height)};
}

// True when `rect` is non-empty and lies inside the surface.
bool RectInside(const RECT& rect, const D3DSURFACE_DESC& desc) {
  return rect.left >= 0 && rect.top >= 0 && rect.left < rect.right && rect.top < rect.bottom &&
         rect.right <= static_cast<LONG>(desc.Width) &&
         rect.bottom <= static_cast<LONG>(desc.Height);
}

class Direct3D final : public ComObject<Direct3D, IDirect3D9> {
  friend class ComObject<Direct3D, IDirect3D9>;

 public:
  Direct3D() { K().live_objects.fetch_add(1); }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IDirect3D9>(this, riid, object, {IID_IUnknown, IID_IDirect3D9});
  }

  HRESULT RegisterSoftwareDevice(void* initialize_function) override {
    if (initialize_function == nullptr)
      return D3DERR_INVALIDCALL;
    software_registered_ = true;
    return S_OK;
  }
  UINT GetAdapterCount() override { return 1; }
  HRESULT GetAdapterIdentifier() override { return E_NOTIMPL; }
  UINT GetAdapterModeCount() override { return 0; }
  HRESULT EnumAdapterModes() override { return E_NOTIMPL; }
  HRESULT GetAdapterDisplayMode() override { return E_NOTIMPL; }
  HRESULT CheckDeviceType() override { return E_NOTIMPL; }
  HRESULT CheckDeviceFormat() override { return E_NOTIMPL; }
  HRESULT CheckDeviceMultiSampleType() override { return E_NOTIMPL; }
  HRESULT CheckDepthStencilMatch() override { return E_NOTIMPL; }
  HRESULT CheckDeviceFormatConversion() override { return E_NOTIMPL; }
  HRESULT GetDeviceCaps() override { return E_NOTIMPL; }
  void* GetAdapterMonitor(UINT) override { return nullptr; }
  HRESULT CreateDevice(UINT adapter,
                       D3DDEVTYPE type,
                       HWND focus_window,
                       DWORD behavior_flags,
                       D3DPRESENT_PARAMETERS* params,
                       IDirect3DDevice9** device) override;

 private:
  ~Direct3D() { K().live_objects.fetch_sub(1); }

  std::atomic<bool> software_registered_{false};
};

// Fills in what the presentation parameters leave to the system (as
// Windows does, in the caller's copy) and checks the rest.
HRESULT NormalizePresentParameters(D3DPRESENT_PARAMETERS* p, HWND focus_window) {
  if (p->hDeviceWindow == nullptr && focus_window == nullptr)
    return D3DERR_INVALIDCALL;
  if (p->SwapEffect < D3DSWAPEFFECT_DISCARD || p->SwapEffect > D3DSWAPEFFECT_COPY) {
    return D3DERR_INVALIDCALL;
  }
  if (p->BackBufferWidth == 0)
    p->BackBufferWidth = K().default_width.load();
  if (p->BackBufferHeight == 0)
    p->BackBufferHeight = K().default_height.load();
  if (p->BackBufferFormat == D3DFMT_UNKNOWN)
    p->BackBufferFormat = K().default_format.load();
  if (p->BackBufferCount == 0)
    p->BackBufferCount = 1;
  if (BytesPerPixel(p->BackBufferFormat) == 0 || p->BackBufferCount > 3) {
    return D3DERR_INVALIDCALL;
  }
  if (p->BackBufferWidth > kMaxSurfaceSize || p->BackBufferHeight > kMaxSurfaceSize) {
    return D3DERR_INVALIDCALL;
  }
  if (!ValidMultisample(p->MultiSampleType))
    return D3DERR_INVALIDCALL;
  if (p->MultiSampleType != D3DMULTISAMPLE_NONE &&
      (p->SwapEffect != D3DSWAPEFFECT_DISCARD || (p->Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER))) {
    return D3DERR_INVALIDCALL;
  }
  return S_OK;
}

class Device final : public ComObject<Device, IDirect3DDevice9> {
  friend class ComObject<Device, IDirect3DDevice9>;

 public:
  Device(Direct3D* d3d,
         D3DDEVTYPE type,
         HWND focus,
         DWORD behavior,
         const D3DPRESENT_PARAMETERS& params)
      : d3d_(d3d), type_(type), focus_(focus), behavior_(behavior) {
    d3d_->AddRef();
    MakeBackBuffers(params);
    K().live_objects.fetch_add(1);
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IDirect3DDevice9>(this, riid, object, {IID_IUnknown, IID_IDirect3DDevice9});
  }

  HRESULT TestCooperativeLevel() override { return S_OK; }
  UINT GetAvailableTextureMem() override { return 512u << 20; }
  HRESULT EvictManagedResources() override { return S_OK; }
  HRESULT GetDirect3D(IDirect3D9** direct3d) override {
    if (direct3d == nullptr)
      return D3DERR_INVALIDCALL;
    return HandOut(static_cast<IDirect3D9*>(d3d_), reinterpret_cast<void**>(direct3d));
  }
  HRESULT GetDeviceCaps() override { return E_NOTIMPL; }
  HRESULT GetDisplayMode() override { return E_NOTIMPL; }
  HRESULT GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* p) override {
    if (p == nullptr)
      return D3DERR_INVALIDCALL;
    *p = D3DDEVICE_CREATION_PARAMETERS{D3DADAPTER_DEFAULT, type_, focus_, behavior_};
    return S_OK;
  }
  HRESULT SetCursorProperties() override { return E_NOTIMPL; }
  void SetCursorPosition() override {}
  BOOL ShowCursor(BOOL show) override {
    BOOL old = cursor_shown_;
    cursor_shown_ = show;
    return old;
  }
  HRESULT CreateAdditionalSwapChain() override { return E_NOTIMPL; }
  HRESULT GetSwapChain() override { return E_NOTIMPL; }
  UINT GetNumberOfSwapChains() override { return 1; }
  HRESULT Reset(D3DPRESENT_PARAMETERS* params) override;
  HRESULT Present(const RECT* source,
                  const RECT* dest,
                  HWND override_window,
                  const void* dirty_region) override;
  HRESULT GetBackBuffer(UINT swap_chain,
                        UINT index,
                        D3DBACKBUFFER_TYPE type,
                        IDirect3DSurface9** surface) override;
  HRESULT GetRasterStatus() override { return E_NOTIMPL; }
  void SetDialogBoxMode() override {}
  void SetGammaRamp() override {}
  void GetGammaRamp() override {}
  HRESULT CreateTexture() override { return E_NOTIMPL; }
  HRESULT CreateVolumeTexture() override { return E_NOTIMPL; }
  HRESULT CreateCubeTexture() override { return E_NOTIMPL; }
  HRESULT CreateVertexBuffer() override { return E_NOTIMPL; }
  HRESULT CreateIndexBuffer() override { return E_NOTIMPL; }
  HRESULT CreateRenderTarget(UINT width,
                             UINT height,
                             D3DFORMAT format,
                             D3DMULTISAMPLE_TYPE multisample,
                             DWORD quality,
                             BOOL lockable,
                             IDirect3DSurface9** surface,
                             HANDLE* shared) override;
  HRESULT CreateDepthStencilSurface() override { return E_NOTIMPL; }
  HRESULT UpdateSurface(IDirect3DSurface9* source,
                        const RECT* source_rect,
                        IDirect3DSurface9* dest,
                        const POINT* dest_point) override;
  HRESULT UpdateTexture() override { return E_NOTIMPL; }
  HRESULT GetRenderTargetData(IDirect3DSurface9* render_target, IDirect3DSurface9* dest) override;
  HRESULT GetFrontBufferData(UINT swap_chain, IDirect3DSurface9* dest) override;
  HRESULT StretchRect(IDirect3DSurface9* source,
                      const RECT* source_rect,
                      IDirect3DSurface9* dest,
                      const RECT* dest_rect,
                      D3DTEXTUREFILTERTYPE filter) override;
  HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) override;
  HRESULT CreateOffscreenPlainSurface(UINT width,
                                      UINT height,
                                      D3DFORMAT format,
                                      D3DPOOL pool,
                                      IDirect3DSurface9** surface,
                                      HANDLE* shared) override;
  HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* surface) override;
  HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** surface) override;
  HRESULT SetDepthStencilSurface() override { return E_NOTIMPL; }
  HRESULT GetDepthStencilSurface() override { return E_NOTIMPL; }
  HRESULT BeginScene() override;
  HRESULT EndScene() override;
  HRESULT Clear(DWORD count,
                const D3DRECT* rects,
                DWORD flags,
                D3DCOLOR color,
                float z,
                DWORD stencil) override;

 private:
  ~Device() {
    DropBackBuffers();
    if (render_target_)
      render_target_->Release();
    d3d_->Release();
    K().live_objects.fetch_sub(1);
  }

  void MakeBackBuffers(const D3DPRESENT_PARAMETERS& params) RTC_REQUIRES(mutex_);
  void DropBackBuffers() RTC_REQUIRES(mutex_);
  Surface* Own(IDirect3DSurface9* surface) {
    return surface == nullptr ? nullptr : dynamic_cast<Surface*>(surface);
  }

  Direct3D* d3d_;
  D3DDEVTYPE type_;
  HWND focus_;
  DWORD behavior_;
  BOOL cursor_shown_ = FALSE;
  Mutex mutex_;
  D3DPRESENT_PARAMETERS params_ RTC_GUARDED_BY(mutex_){};
  std::vector<Surface*> back_buffers_ RTC_GUARDED_BY(mutex_);
  Surface* render_target_ RTC_GUARDED_BY(mutex_) = nullptr;
  std::vector<uint8_t> front_ RTC_GUARDED_BY(mutex_);
  D3DSURFACE_DESC front_desc_ RTC_GUARDED_BY(mutex_){};
  bool in_scene_ RTC_GUARDED_BY(mutex_) = false;
};

// ---- Surface ----

UINT AlignUp(UINT value, UINT alignment) {
  if (alignment <= 1)
    return value;
  return (value + alignment - 1) & ~(alignment - 1);
}

Surface::Surface(Device* device, bool device_ref, const D3DSURFACE_DESC& desc, bool lockable)
    : device_(device), device_ref_(device_ref), desc_(desc), lockable_(lockable) {
  UINT row = desc_.Width * bpp();
  bool cpu_pool = desc_.Pool == D3DPOOL_SYSTEMMEM || desc_.Pool == D3DPOOL_SCRATCH;
  pitch_ = cpu_pool ? AlignUp(row, K().pitch_alignment.load()) : row;
  pixels_.assign(size_t{pitch_} * desc_.Height, 0);
  if (device_ref_)
    device_->AddRef();
  K().live_objects.fetch_add(1);
}

Surface::~Surface() {
  if (device_ref_)
    device_->Release();
  K().live_objects.fetch_sub(1);
}

HRESULT Surface::GetDevice(IDirect3DDevice9** device) {
  if (device == nullptr || device_ == nullptr)
    return D3DERR_INVALIDCALL;
  return HandOut(static_cast<IDirect3DDevice9*>(device_), reinterpret_cast<void**>(device));
}

HRESULT Surface::GetContainer(REFIID riid, void** container) {
  if (container == nullptr)
    return D3DERR_INVALIDCALL;
  *container = nullptr;
  if (device_ == nullptr)
    return E_NOINTERFACE;
  return device_->QueryInterface(riid, container);
}

HRESULT Surface::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD /*flags*/) {
  if (locked != nullptr)
    *locked = D3DLOCKED_RECT{0, nullptr};
  HRESULT hr;
  if (Fail(kVeskD3D9LockRect, &hr))
    return hr;
  if (locked == nullptr || multisampled() || !lockable_)
    return D3DERR_INVALIDCALL;
  RECT area = rect ? *rect : WholeRect(desc_);
  if (!RectInside(area, desc_))
    return D3DERR_INVALIDCALL;
  MutexLock lock(&mutex_);
  if (locked_)
    return D3DERR_INVALIDCALL;
  locked_ = true;
  locked->Pitch = static_cast<INT>(pitch_);
  locked->pBits = &pixels_[size_t{static_cast<UINT>(area.top)} * pitch_ +
                           size_t{static_cast<UINT>(area.left)} * bpp()];
  return S_OK;
}

HRESULT Surface::UnlockRect() {
  MutexLock lock(&mutex_);
  if (!locked_)
    return D3DERR_INVALIDCALL;
  locked_ = false;
  return S_OK;
}

bool Surface::Blit(Surface* source, const RECT& from, LONG dx, LONG dy, LONG dw, LONG dh) {
  UINT n = bpp();
  LONG sw = from.right - from.left, sh = from.bottom - from.top;
  if (source == this) {
    std::vector<uint8_t> copy = Pixels();
    MutexLock lock(&mutex_);
    if (locked_)
      return false;
    UINT row = desc_.Width * n;
    for (LONG y = 0; y < dh; ++y) {
      LONG sy = from.top + y * sh / dh;
      for (LONG x = 0; x < dw; ++x) {
        LONG sx = from.left + x * sw / dw;
        std::memcpy(&pixels_[size_t(dy + y) * pitch_ + size_t(dx + x) * n],
                    &copy[size_t(sy) * row + size_t(sx) * n], n);
      }
    }
    return true;
  }
  MutexLockPair lock(&mutex_, &source->mutex_);
  if (locked_ || source->locked_)
    return false;
  for (LONG y = 0; y < dh; ++y) {
    LONG sy = from.top + y * sh / dh;
    uint8_t* out = &pixels_[size_t(dy + y) * pitch_ + size_t(dx) * n];
    const uint8_t* in = &source->pixels_[size_t(sy) * source->pitch_];
    if (sw == dw) {
      std::memcpy(out, in + size_t(from.left) * n, size_t(dw) * n);
      continue;
    }
    for (LONG x = 0; x < dw; ++x) {
      LONG sx = from.left + x * sw / dw;
      std::memcpy(out + size_t(x) * n, in + size_t(sx) * n, n);
    }
  }
  return true;
}

bool Surface::Fill(const RECT& rect, D3DCOLOR color) {
  uint8_t pixel[4];
  PackColor(desc_.Format, color, pixel);
  UINT n = bpp();
  MutexLock lock(&mutex_);
  if (locked_)
    return false;
  for (LONG y = rect.top; y < rect.bottom; ++y) {
    uint8_t* out = &pixels_[size_t(y) * pitch_];
    for (LONG x = rect.left; x < rect.right; ++x)
      std::memcpy(out + size_t(x) * n, pixel, n);
  }
  return true;
}

std::vector<uint8_t> Surface::Pixels() {
  MutexLock lock(&mutex_);
  UINT row = desc_.Width * bpp();
  std::vector<uint8_t> out(size_t{row} * desc_.Height);
  for (UINT y = 0; y < desc_.Height; ++y) {
    std::memcpy(&out[size_t{y} * row], &pixels_[size_t{y} * pitch_], row);
  }
  return out;
}

// What every surface creation checks first: its failure switch, the out
// pointer, no sharing, a known format and a size that can be made. S_OK to go
// on; *surface is null in any case.
HRESULT CheckNewSurface(VeskD3D9Call call,
                        UINT width,
                        UINT height,
                        D3DFORMAT format,
                        IDirect3DSurface9** surface,
                        HANDLE* shared) {
  if (surface != nullptr)
    *surface = nullptr;
  HRESULT hr;
  if (Fail(call, &hr))
    return hr;
  if (surface == nullptr || shared != nullptr || BytesPerPixel(format) == 0 || width == 0 ||
      height == 0 || width > kMaxSurfaceSize || height > kMaxSurfaceSize) {
    return D3DERR_INVALIDCALL;
  }
  return S_OK;
}

// ---- Direct3D ----

HRESULT Direct3D::CreateDevice(UINT adapter,
                               D3DDEVTYPE type,
                               HWND focus_window,
                               DWORD behavior_flags,
                               D3DPRESENT_PARAMETERS* params,
                               IDirect3DDevice9** device) {
  if (device != nullptr)
    *device = nullptr;
  if (device == nullptr || params == nullptr || adapter != D3DADAPTER_DEFAULT) {
    return D3DERR_INVALIDCALL;
  }
  bool known = type == D3DDEVTYPE_HAL || type == D3DDEVTYPE_REF || type == D3DDEVTYPE_NULLREF ||
               (type == D3DDEVTYPE_SW && software_registered_.load());
  if (!known)
    return D3DERR_INVALIDCALL;
  HRESULT hr;
  if (K().device_type[type].Take(&hr))
    return hr;
  DWORD processing =
      behavior_flags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING |
                        D3DCREATE_MIXED_VERTEXPROCESSING);
  if (processing != D3DCREATE_SOFTWARE_VERTEXPROCESSING &&
      processing != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
      processing != D3DCREATE_MIXED_VERTEXPROCESSING) {
    return D3DERR_INVALIDCALL;
  }
  hr = NormalizePresentParameters(params, focus_window);
  if (FAILED(hr))
    return hr;
  *device = new Device(this, type, focus_window, behavior_flags, *params);
  return S_OK;
}

// ---- Device ----

void Device::MakeBackBuffers(const D3DPRESENT_PARAMETERS& params) {
  params_ = params;
  D3DSURFACE_DESC desc{};
  desc.Format = params.BackBufferFormat;
  desc.Type = D3DRTYPE_SURFACE;
  desc.Usage = D3DUSAGE_RENDERTARGET;
  desc.Pool = D3DPOOL_DEFAULT;
  desc.MultiSampleType = params.MultiSampleType;
  desc.MultiSampleQuality = params.MultiSampleQuality;
  desc.Width = params.BackBufferWidth;
  desc.Height = params.BackBufferHeight;
  bool lockable = (params.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0;
  for (UINT i = 0; i < params.BackBufferCount; ++i) {
    back_buffers_.push_back(new Surface(this, false, desc, lockable));
  }
  if (render_target_)
    render_target_->Release();
  render_target_ = back_buffers_[0];
  render_target_->AddRef();
  front_.clear();
}

void Device::DropBackBuffers() {
  for (Surface* surface : back_buffers_) {
    surface->DetachDevice();  // a surface the game still holds outlives the device
    surface->Release();
  }
  back_buffers_.clear();
}

HRESULT Device::Reset(D3DPRESENT_PARAMETERS* params) {
  HRESULT hr;
  if (Fail(kVeskD3D9Reset, &hr))
    return hr;
  if (params == nullptr)
    return D3DERR_INVALIDCALL;
  MutexLock lock(&mutex_);
  if (in_scene_)
    return D3DERR_INVALIDCALL;
  hr = NormalizePresentParameters(params, focus_);
  if (FAILED(hr))
    return hr;
  DropBackBuffers();
  MakeBackBuffers(*params);
  return S_OK;
}

HRESULT Device::Present(const RECT* /*source*/,
                        const RECT* /*dest*/,
                        HWND /*override_window*/,
                        const void* /*dirty_region*/) {
  HRESULT hr;
  if (Fail(kVeskD3D9Present, &hr))
    return hr;
  MutexLock lock(&mutex_);
  if (in_scene_)
    return D3DERR_INVALIDCALL;
  front_ = back_buffers_[0]->Pixels();
  front_desc_ = back_buffers_[0]->desc();
  K().presents.fetch_add(1);
  return S_OK;
}

HRESULT Device::GetBackBuffer(UINT swap_chain,
                              UINT index,
                              D3DBACKBUFFER_TYPE type,
                              IDirect3DSurface9** surface) {
  if (surface != nullptr)
    *surface = nullptr;
  HRESULT hr;
  if (Fail(kVeskD3D9GetBackBuffer, &hr))
    return hr;
  if (surface == nullptr || swap_chain != 0 || type != D3DBACKBUFFER_TYPE_MONO) {
    return D3DERR_INVALIDCALL;
  }
  MutexLock lock(&mutex_);
  if (index >= back_buffers_.size())
    return D3DERR_INVALIDCALL;
  return HandOut(static_cast<IDirect3DSurface9*>(back_buffers_[index]),
                 reinterpret_cast<void**>(surface));
}

HRESULT Device::CreateRenderTarget(UINT width,
                                   UINT height,
                                   D3DFORMAT format,
                                   D3DMULTISAMPLE_TYPE multisample,
                                   DWORD quality,
                                   BOOL lockable,
                                   IDirect3DSurface9** surface,
                                   HANDLE* shared) {
  HRESULT hr = CheckNewSurface(kVeskD3D9CreateRenderTarget, width, height, format, surface, shared);
  if (hr != S_OK)
    return hr;
  if (!ValidMultisample(multisample) || (lockable && multisample != D3DMULTISAMPLE_NONE))
    return D3DERR_INVALIDCALL;
  D3DSURFACE_DESC desc{
      format, D3DRTYPE_SURFACE, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, multisample, quality, width,
      height};
  *surface = new Surface(this, true, desc, lockable != FALSE);
  return S_OK;
}

HRESULT Device::UpdateSurface(IDirect3DSurface9* source,
                              const RECT* source_rect,
                              IDirect3DSurface9* dest,
                              const POINT* dest_point) {
  Surface* src = Own(source);
  Surface* dst = Own(dest);
  if (src == nullptr || dst == nullptr || src->desc().Pool != D3DPOOL_SYSTEMMEM ||
      dst->desc().Pool != D3DPOOL_DEFAULT || src->desc().Format != dst->desc().Format ||
      dst->multisampled()) {
    return D3DERR_INVALIDCALL;
  }
  RECT from = source_rect ? *source_rect : WholeRect(src->desc());
  if (!RectInside(from, src->desc()))
    return D3DERR_INVALIDCALL;
  POINT at = dest_point ? *dest_point : POINT{0, 0};
  RECT to{at.x, at.y, at.x + (from.right - from.left), at.y + (from.bottom - from.top)};
  if (!RectInside(to, dst->desc()))
    return D3DERR_INVALIDCALL;
  if (!dst->Blit(src, from, to.left, to.top, to.right - to.left, to.bottom - to.top)) {
    return D3DERR_INVALIDCALL;
  }
  return S_OK;
}

HRESULT Device::GetRenderTargetData(IDirect3DSurface9* render_target, IDirect3DSurface9* dest) {
  HRESULT hr;
  if (Fail(kVeskD3D9GetRenderTargetData, &hr))
    return hr;
  Surface* src = Own(render_target);
  Surface* dst = Own(dest);
  if (src == nullptr || dst == nullptr || !src->render_target() || src->multisampled() ||
      dst->desc().Pool != D3DPOOL_SYSTEMMEM || src->desc().Format != dst->desc().Format ||
      src->desc().Width != dst->desc().Width || src->desc().Height != dst->desc().Height) {
    return D3DERR_INVALIDCALL;
  }
  RECT whole = WholeRect(src->desc());
  if (!dst->Blit(src, whole, 0, 0, whole.right, whole.bottom))
    return D3DERR_INVALIDCALL;
  return S_OK;
}

HRESULT Device::GetFrontBufferData(UINT swap_chain, IDirect3DSurface9* dest) {
  Surface* dst = Own(dest);
  MutexLock lock(&mutex_);
  if (swap_chain != 0 || dst == nullptr || dst->desc().Pool != D3DPOOL_SYSTEMMEM ||
      front_.empty() || dst->desc().Format != front_desc_.Format ||
      dst->desc().Width != front_desc_.Width || dst->desc().Height != front_desc_.Height) {
    return D3DERR_INVALIDCALL;
  }
  D3DLOCKED_RECT locked;
  if (FAILED(dst->LockRect(&locked, nullptr, 0)))
    return D3DERR_INVALIDCALL;
  UINT row = front_desc_.Width * BytesPerPixel(front_desc_.Format);
  for (UINT y = 0; y < front_desc_.Height; ++y) {
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + size_t(y) * locked.Pitch,
                &front_[size_t{y} * row], row);
  }
  dst->UnlockRect();
  return S_OK;
}

HRESULT Device::StretchRect(IDirect3DSurface9* source,
                            const RECT* source_rect,
                            IDirect3DSurface9* dest,
                            const RECT* dest_rect,
                            D3DTEXTUREFILTERTYPE filter) {
  HRESULT hr;
  if (Fail(kVeskD3D9StretchRect, &hr))
    return hr;
  Surface* src = Own(source);
  Surface* dst = Own(dest);
  if (src == nullptr || dst == nullptr || filter > D3DTEXF_LINEAR ||
      src->desc().Pool != D3DPOOL_DEFAULT || dst->desc().Pool != D3DPOOL_DEFAULT ||
      src->desc().Format != dst->desc().Format || dst->multisampled()) {
    return D3DERR_INVALIDCALL;
  }
  RECT from = source_rect ? *source_rect : WholeRect(src->desc());
  RECT to = dest_rect ? *dest_rect : WholeRect(dst->desc());
  if (!RectInside(from, src->desc()) || !RectInside(to, dst->desc()))
    return D3DERR_INVALIDCALL;
  // A multisampled source is resolved, never stretched.
  if (src->multisampled() && (from.right - from.left != to.right - to.left ||
                              from.bottom - from.top != to.bottom - to.top)) {
    return D3DERR_INVALIDCALL;
  }
  if (!dst->Blit(src, from, to.left, to.top, to.right - to.left, to.bottom - to.top)) {
    return D3DERR_INVALIDCALL;
  }
  return S_OK;
}

HRESULT Device::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) {
  Surface* target = Own(surface);
  if (target == nullptr || target->desc().Pool != D3DPOOL_DEFAULT)
    return D3DERR_INVALIDCALL;
  RECT area = rect ? *rect : WholeRect(target->desc());
  if (!RectInside(area, target->desc()))
    return D3DERR_INVALIDCALL;
  return target->Fill(area, color) ? S_OK : D3DERR_INVALIDCALL;
}

HRESULT Device::CreateOffscreenPlainSurface(UINT width,
                                            UINT height,
                                            D3DFORMAT format,
                                            D3DPOOL pool,
                                            IDirect3DSurface9** surface,
                                            HANDLE* shared) {
  HRESULT hr =
      CheckNewSurface(kVeskD3D9CreateOffscreenPlainSurface, width, height, format, surface, shared);
  if (hr != S_OK)
    return hr;
  if (pool != D3DPOOL_DEFAULT && pool != D3DPOOL_SYSTEMMEM && pool != D3DPOOL_SCRATCH) {
    return D3DERR_INVALIDCALL;
  }
  D3DSURFACE_DESC desc{format, D3DRTYPE_SURFACE, 0, pool, D3DMULTISAMPLE_NONE, 0, width, height};
  *surface = new Surface(this, true, desc, true);
  return S_OK;
}

HRESULT Device::SetRenderTarget(DWORD index, IDirect3DSurface9* surface) {
  Surface* target = Own(surface);
  if (index != 0 || target == nullptr || !target->render_target())
    return D3DERR_INVALIDCALL;
  MutexLock lock(&mutex_);
  target->AddRef();
  render_target_->Release();
  render_target_ = target;
  return S_OK;
}

HRESULT Device::GetRenderTarget(DWORD index, IDirect3DSurface9** surface) {
  if (surface == nullptr)
    return D3DERR_INVALIDCALL;
  *surface = nullptr;
  if (index != 0)
    return D3DERR_NOTAVAILABLE;
  MutexLock lock(&mutex_);
  return HandOut(static_cast<IDirect3DSurface9*>(render_target_),
                 reinterpret_cast<void**>(surface));
}

HRESULT Device::BeginScene() {
  MutexLock lock(&mutex_);
  if (in_scene_)
    return D3DERR_INVALIDCALL;
  in_scene_ = true;
  return S_OK;
}

// Ends the scene begun by BeginScene. Kept out of line and shared by every
// device, so that one patch of this code sees every scene of the process.
__attribute__((noinline)) HRESULT Device::EndScene() {
  HRESULT hr;
  if (Fail(kVeskD3D9EndScene, &hr))
    return hr;
  MutexLock lock(&mutex_);
  if (!in_scene_)
    return D3DERR_INVALIDCALL;
  in_scene_ = false;
  K().end_scenes.fetch_add(1);
  return S_OK;
}

HRESULT Device::Clear(DWORD count,
                      const D3DRECT* rects,
                      DWORD flags,
                      D3DCOLOR color,
                      float /*z*/,
                      DWORD /*stencil*/) {
  if ((count != 0) != (rects != nullptr))
    return D3DERR_INVALIDCALL;
  if (!(flags & D3DCLEAR_TARGET))
    return S_OK;
  MutexLock lock(&mutex_);
  const D3DSURFACE_DESC& desc = render_target_->desc();
  if (count == 0) {
    render_target_->Fill(WholeRect(desc), color);
    return S_OK;
  }
  for (DWORD i = 0; i < count; ++i) {
    RECT area{std::max<LONG>(rects[i].x1, 0), std::max<LONG>(rects[i].y1, 0),
              std::min<LONG>(rects[i].x2, static_cast<LONG>(desc.Width)),
              std::min<LONG>(rects[i].y2, static_cast<LONG>(desc.Height))};
    if (area.left < area.right && area.top < area.bottom)
      render_target_->Fill(area, color);
  }
  return S_OK;
}

__attribute__((constructor)) void ReadSettingsFromEnvironment() {
  Knobs& k = K();
  const NamedSwitch switches[] = {
      {"hal", &k.device_type[D3DDEVTYPE_HAL]},
      {"ref", &k.device_type[D3DDEVTYPE_REF]},
      {"nullref", &k.device_type[D3DDEVTYPE_NULLREF]},
      {"direct3dcreate9", &k.calls[kVeskD3D9Direct3DCreate9]},
      {"getbackbuffer", &k.calls[kVeskD3D9GetBackBuffer]},
      {"createrendertarget", &k.calls[kVeskD3D9CreateRenderTarget]},
      {"stretchrect", &k.calls[kVeskD3D9StretchRect]},
      {"createoffscreenplainsurface", &k.calls[kVeskD3D9CreateOffscreenPlainSurface]},
      {"getrendertargetdata", &k.calls[kVeskD3D9GetRenderTargetData]},
      {"lockrect", &k.calls[kVeskD3D9LockRect]},
      {"endscene", &k.calls[kVeskD3D9EndScene]},
      {"present", &k.calls[kVeskD3D9Present]},
      {"reset", &k.calls[kVeskD3D9Reset]},
  };
  ReadFailureList("VESK_D3D9_FAIL", switches);
  if (const char* alignment = std::getenv("VESK_D3D9_PITCH_ALIGNMENT")) {
    K().pitch_alignment.store(static_cast<UINT>(std::strtoul(alignment, nullptr, 0)));
  }
}

}  // namespace
}  // namespace vesk::platform

using namespace vesk::platform;

extern "C" {

IDirect3D9* Direct3DCreate9(UINT sdk_version) {
  HRESULT hr;
  if (Fail(kVeskD3D9Direct3DCreate9, &hr))
    return nullptr;
  if (sdk_version != D3D_SDK_VERSION)
    return nullptr;
  return new Direct3D();
}

void VeskD3D9FailDeviceType(D3DDEVTYPE type, HRESULT hr, int32_t count) {
  if (type < kDeviceTypes)
    K().device_type[type].Set(hr, count);
}

void VeskD3D9FailCall(int32_t call, HRESULT hr, int32_t count) {
  if (call >= 0 && call < kCalls)
    K().calls[call].Set(hr, count);
}

void VeskD3D9SetPitchAlignment(UINT alignment) {
  K().pitch_alignment.store(alignment);
}

void VeskD3D9SetDisplayDefaults(UINT width, UINT height, D3DFORMAT format) {
  K().default_width.store(width);
  K().default_height.store(height);
  K().default_format.store(format);
}

void VeskD3D9ResetTestControls() {
  for (FailureSwitch& s : K().device_type)
    s.Clear();
  for (FailureSwitch& s : K().calls)
    s.Clear();
  K().pitch_alignment.store(0);
  VeskD3D9SetDisplayDefaults(640, 480, D3DFMT_X8R8G8B8);
}

uint64_t VeskD3D9EndSceneCount() {
  return K().end_scenes.load();
}
uint64_t VeskD3D9PresentCount() {
  return K().presents.load();
}
int64_t VeskD3D9LiveObjects() {
  return K().live_objects.load();
}

}  // extern "C"
