// Software Direct3D 11 and DXGI: devices of every driver type, swap chains
// with a back and a front buffer in CPU memory, 2-D textures, staging
// read-back (CopyResource, Map/Unmap) and UpdateSubresource for drawing.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/com/failure_switch.h"
#include "platform/com/ref_count.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/d3d11_test_control.h"
#include "platform/d3d11/dxgi.h"

namespace vesk::platform {
namespace {

constexpr int kDriverTypes = 6;  // indices are D3D_DRIVER_TYPE values
constexpr int kCalls = 6;        // VeskD3D11Call values
constexpr UINT kMaxTextureSize = 16384;

struct Knobs {
  FailureSwitch driver[kDriverTypes];
  FailureSwitch calls[kCalls];
  std::atomic<UINT> map_alignment{0};
  std::atomic<UINT> default_width{100};
  std::atomic<UINT> default_height{100};
  std::atomic<uint64_t> presents{0};
  std::atomic<int64_t> live_objects{0};
};

Knobs& K() {
  static Knobs* knobs = new Knobs();  // never destroyed: used until the process ends
  return *knobs;
}

bool Fail(VeskD3D11Call call, HRESULT* hr) {
  return K().calls[call].Take(hr);
}

UINT BytesPerPixel(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8X8_UNORM:
      return 4;
    default:
      return 0;
  }
}

UINT AlignUp(UINT value, UINT alignment) {
  if (alignment <= 1)
    return value;
  return (value + alignment - 1) & ~(alignment - 1);
}

class Device;

class Texture final : public ComObject<Texture, ID3D11Texture2D> {
 public:
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc);
  ~Texture();

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<ID3D11Texture2D>(
        this, riid, object,
        {IID_IUnknown, IID_ID3D11DeviceChild, IID_ID3D11Resource, IID_ID3D11Texture2D});
  }
  // ID3D11DeviceChild
  void GetDevice(ID3D11Device** device) override;
  HRESULT GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  // ID3D11Resource
  void GetType(D3D11_RESOURCE_DIMENSION* dimension) override {
    if (dimension)
      *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
  }
  void SetEvictionPriority(UINT priority) override { eviction_priority_ = priority; }
  UINT GetEvictionPriority() override { return eviction_priority_; }
  // ID3D11Texture2D
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc)
      *desc = desc_;
  }

  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
  UINT row_bytes() const { return desc_.Width * BytesPerPixel(desc_.Format); }
  using ComObject::refs;

  HRESULT Map(D3D11_MAP type, D3D11_MAPPED_SUBRESOURCE* mapped);
  void Unmap();
  void CopyFrom(Texture* source);
  void Update(const D3D11_BOX* box, const uint8_t* data, UINT row_pitch);
  std::vector<uint8_t> Pixels() {
    MutexLock lock(&mutex_);
    return pixels_;
  }
  void SetPixels(const void* data, UINT pitch) {
    MutexLock lock(&mutex_);
    for (UINT y = 0; y < desc_.Height; ++y) {
      std::memcpy(&pixels_[y * row_bytes()], static_cast<const uint8_t*>(data) + y * pitch,
                  row_bytes());
    }
  }

 private:
  Device* device_;
  D3D11_TEXTURE2D_DESC desc_;
  UINT eviction_priority_ = 0;
  Mutex mutex_;
  std::vector<uint8_t> pixels_ RTC_GUARDED_BY(mutex_);  // rows of row_bytes(), top row first
  bool mapped_ RTC_GUARDED_BY(mutex_) = false;
  D3D11_MAP map_type_ RTC_GUARDED_BY(mutex_) = D3D11_MAP_READ;
  UINT map_pitch_ RTC_GUARDED_BY(mutex_) = 0;
  std::vector<uint8_t> map_buffer_ RTC_GUARDED_BY(mutex_);  // kept between mappings
  bool direct_map_ RTC_GUARDED_BY(mutex_) = false;          // the mapping is pixels_ itself
};

class Context final : public ID3D11DeviceContext {
 public:
  explicit Context(Device* device) : device_(device) { K().live_objects.fetch_add(1); }
  ~Context() { K().live_objects.fetch_sub(1); }

  // The immediate context lives as long as its device; its references are
  // the device's.
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  void GetDevice(ID3D11Device** device) override;
  HRESULT GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }

  void VSSetConstantBuffers() override {}
  void PSSetShaderResources() override {}
  void PSSetShader() override {}
  void PSSetSamplers() override {}
  void VSSetShader() override {}
  void DrawIndexed() override {}
  void Draw() override {}
  HRESULT Map(ID3D11Resource* resource,
              UINT subresource,
              D3D11_MAP type,
              UINT flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  void PSSetConstantBuffers() override {}
  void IASetInputLayout() override {}
  void IASetVertexBuffers() override {}
  void IASetIndexBuffer() override {}
  void DrawIndexedInstanced() override {}
  void DrawInstanced() override {}
  void GSSetConstantBuffers() override {}
  void GSSetShader() override {}
  void IASetPrimitiveTopology() override {}
  void VSSetShaderResources() override {}
  void VSSetSamplers() override {}
  void Begin() override {}
  void End() override {}
  HRESULT GetData() override { return E_NOTIMPL; }
  void SetPredication() override {}
  void GSSetShaderResources() override {}
  void GSSetSamplers() override {}
  void OMSetRenderTargets() override {}
  void OMSetRenderTargetsAndUnorderedAccessViews() override {}
  void OMSetBlendState() override {}
  void OMSetDepthStencilState() override {}
  void SOSetTargets() override {}
  void DrawAuto() override {}
  void DrawIndexedInstancedIndirect() override {}
  void DrawInstancedIndirect() override {}
  void Dispatch() override {}
  void DispatchIndirect() override {}
  void RSSetState() override {}
  void RSSetViewports() override {}
  void RSSetScissorRects() override {}
  void CopySubresourceRegion() override {}
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
  void UpdateSubresource(ID3D11Resource* destination,
                         UINT subresource,
                         const D3D11_BOX* box,
                         const void* data,
                         UINT row_pitch,
                         UINT depth_pitch) override;

 private:
  Device* device_;
};

class Device final : public ComObject<Device, ID3D11Device> {
 public:
  Device(D3D_DRIVER_TYPE type, D3D_FEATURE_LEVEL level, UINT flags)
      : type_(type), level_(level), flags_(flags), context_(new Context(this)) {
    K().live_objects.fetch_add(1);
  }
  ~Device() {
    delete context_;
    K().live_objects.fetch_sub(1);
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<ID3D11Device>(this, riid, object, {IID_IUnknown, IID_ID3D11Device});
  }

  HRESULT CreateBuffer() override { return E_NOTIMPL; }
  HRESULT CreateTexture1D() override { return E_NOTIMPL; }
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                          const D3D11_SUBRESOURCE_DATA* initial_data,
                          ID3D11Texture2D** texture) override;
  HRESULT CreateTexture3D() override { return E_NOTIMPL; }
  HRESULT CreateShaderResourceView() override { return E_NOTIMPL; }
  HRESULT CreateUnorderedAccessView() override { return E_NOTIMPL; }
  HRESULT CreateRenderTargetView() override { return E_NOTIMPL; }
  HRESULT CreateDepthStencilView() override { return E_NOTIMPL; }
  HRESULT CreateInputLayout() override { return E_NOTIMPL; }
  HRESULT CreateVertexShader() override { return E_NOTIMPL; }
  HRESULT CreateGeometryShader() override { return E_NOTIMPL; }
  HRESULT CreateGeometryShaderWithStreamOutput() override { return E_NOTIMPL; }
  HRESULT CreatePixelShader() override { return E_NOTIMPL; }
  HRESULT CreateHullShader() override { return E_NOTIMPL; }
  HRESULT CreateDomainShader() override { return E_NOTIMPL; }
  HRESULT CreateComputeShader() override { return E_NOTIMPL; }
  HRESULT CreateClassLinkage() override { return E_NOTIMPL; }
  HRESULT CreateBlendState() override { return E_NOTIMPL; }
  HRESULT CreateDepthStencilState() override { return E_NOTIMPL; }
  HRESULT CreateRasterizerState() override { return E_NOTIMPL; }
  HRESULT CreateSamplerState() override { return E_NOTIMPL; }
  HRESULT CreateQuery() override { return E_NOTIMPL; }
  HRESULT CreatePredicate() override { return E_NOTIMPL; }
  HRESULT CreateCounter() override { return E_NOTIMPL; }
  HRESULT CreateDeferredContext() override { return E_NOTIMPL; }
  HRESULT OpenSharedResource() override { return E_NOTIMPL; }
  HRESULT CheckFormatSupport() override { return E_NOTIMPL; }
  HRESULT CheckMultisampleQualityLevels() override { return E_NOTIMPL; }
  void CheckCounterInfo() override {}
  HRESULT CheckCounter() override { return E_NOTIMPL; }
  HRESULT CheckFeatureSupport() override { return E_NOTIMPL; }
  HRESULT GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return level_; }
  UINT GetCreationFlags() override { return flags_; }
  HRESULT GetDeviceRemovedReason() override { return S_OK; }
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (context == nullptr)
      return;
    AddRef();
    *context = context_;
  }
  HRESULT SetExceptionMode(UINT flags) override {
    exception_mode_ = flags;
    return S_OK;
  }
  UINT GetExceptionMode() override { return exception_mode_; }

  D3D_DRIVER_TYPE type() const { return type_; }

 private:
  D3D_DRIVER_TYPE type_;
  D3D_FEATURE_LEVEL level_;
  UINT flags_;
  UINT exception_mode_ = 0;
  Context* context_;
};

class SwapChain final : public ComObject<SwapChain, IDXGISwapChain> {
 public:
  SwapChain(Device* device, const DXGI_SWAP_CHAIN_DESC& desc) : device_(device), desc_(desc) {
    device_->AddRef();
    back_buffer_ = MakeBackBuffer();
    K().live_objects.fetch_add(1);
  }
  ~SwapChain() {
    back_buffer_->Release();
    device_->Release();
    K().live_objects.fetch_sub(1);
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    return QueryAs<IDXGISwapChain>(
        this, riid, object,
        {IID_IUnknown, IID_IDXGIObject, IID_IDXGIDeviceSubObject, IID_IDXGISwapChain});
  }

  HRESULT SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  HRESULT SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  HRESULT GetParent(REFIID, void** parent) override {
    if (parent)
      *parent = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetDevice(REFIID riid, void** device) override;
  HRESULT Present(UINT sync_interval, UINT flags) override;
  HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) override;
  HRESULT SetFullscreenState(BOOL, IDXGIOutput*) override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT GetFullscreenState(BOOL* fullscreen, IDXGIOutput** target) override {
    if (fullscreen)
      *fullscreen = FALSE;
    if (target)
      *target = nullptr;
    return S_OK;
  }
  HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC* desc) override {
    if (desc == nullptr)
      return E_INVALIDARG;
    MutexLock lock(&mutex_);
    *desc = desc_;
    return S_OK;
  }
  HRESULT ResizeBuffers(UINT count,
                        UINT width,
                        UINT height,
                        DXGI_FORMAT format,
                        UINT flags) override;
  HRESULT ResizeTarget(const DXGI_MODE_DESC*) override { return S_OK; }
  HRESULT GetContainingOutput(IDXGIOutput** output) override {
    if (output)
      *output = nullptr;
    return DXGI_ERROR_UNSUPPORTED;
  }
  HRESULT GetFrameStatistics(DXGI_FRAME_STATISTICS*) override { return DXGI_ERROR_UNSUPPORTED; }
  HRESULT GetLastPresentCount(UINT* count) override {
    if (count == nullptr)
      return E_INVALIDARG;
    *count = present_count_.load();
    return S_OK;
  }

  uint64_t CopyFrontBuffer(void* out, uint64_t size) {
    MutexLock lock(&mutex_);
    uint64_t n = std::min<uint64_t>(size, front_.size());
    if (out != nullptr && n > 0)
      std::memcpy(out, front_.data(), n);
    return front_.size();
  }

 private:
  Texture* MakeBackBuffer() RTC_REQUIRES(mutex_) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = desc_.BufferDesc.Width;
    desc.Height = desc_.BufferDesc.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = desc_.BufferDesc.Format;
    desc.SampleDesc = desc_.SampleDesc;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    if (desc_.BufferUsage & DXGI_USAGE_SHADER_INPUT)
      desc.BindFlags |= D3D11_BIND_SHADER_RESOURCE;
    return new Texture(device_, desc);
  }

  Device* device_;
  Mutex mutex_;
  DXGI_SWAP_CHAIN_DESC desc_ RTC_GUARDED_BY(mutex_);
  Texture* back_buffer_ RTC_GUARDED_BY(mutex_);
  std::vector<uint8_t> front_ RTC_GUARDED_BY(mutex_);
  std::atomic<UINT> present_count_{0};
};

// ---- Texture ----

Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc)
    : device_(device), desc_(desc), pixels_(size_t{desc.Height} * row_bytes(), 0) {
  device_->AddRef();
  K().live_objects.fetch_add(1);
}

Texture::~Texture() {
  device_->Release();
  K().live_objects.fetch_sub(1);
}

void Texture::GetDevice(ID3D11Device** device) {
  if (device == nullptr)
    return;
  device_->AddRef();
  *device = device_;
}

HRESULT Texture::Map(D3D11_MAP type, D3D11_MAPPED_SUBRESOURCE* mapped) {
  bool reads = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  bool writes = type != D3D11_MAP_READ;
  if (type < D3D11_MAP_READ || type > D3D11_MAP_WRITE_NO_OVERWRITE)
    return E_INVALIDARG;
  if (reads && !(desc_.CPUAccessFlags & D3D11_CPU_ACCESS_READ))
    return E_INVALIDARG;
  if (writes && !(desc_.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE))
    return E_INVALIDARG;
  bool discard_kind = type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE;
  if (discard_kind != (desc_.Usage == D3D11_USAGE_DYNAMIC))
    return E_INVALIDARG;
  MutexLock lock(&mutex_);
  if (mapped_)
    return E_INVALIDARG;
  map_pitch_ = AlignUp(row_bytes(), K().map_alignment.load());
  mapped_ = true;
  map_type_ = type;
  // As a driver does, the mapping is the resource's own memory when its rows
  // are laid out as asked; else a staging copy that is kept for the next
  // mapping (never allocated and cleared per call).
  direct_map_ = map_pitch_ == row_bytes();
  if (!direct_map_) {
    map_buffer_.resize(size_t{map_pitch_} * desc_.Height);
    if (type != D3D11_MAP_WRITE_DISCARD) {
      for (UINT y = 0; y < desc_.Height; ++y) {
        std::memcpy(&map_buffer_[size_t{y} * map_pitch_], &pixels_[size_t{y} * row_bytes()],
                    row_bytes());
      }
    }
  }
  mapped->pData = direct_map_ ? pixels_.data() : map_buffer_.data();
  mapped->RowPitch = map_pitch_;
  mapped->DepthPitch = map_pitch_ * desc_.Height;
  return S_OK;
}

void Texture::Unmap() {
  MutexLock lock(&mutex_);
  if (!mapped_)
    return;
  if (map_type_ != D3D11_MAP_READ && !direct_map_) {
    for (UINT y = 0; y < desc_.Height; ++y) {
      std::memcpy(&pixels_[size_t{y} * row_bytes()], &map_buffer_[size_t{y} * map_pitch_],
                  row_bytes());
    }
  }
  mapped_ = false;
}

void Texture::CopyFrom(Texture* source) {
  if (source == this)
    return;
  const D3D11_TEXTURE2D_DESC& s = source->desc_;
  if (s.Width != desc_.Width || s.Height != desc_.Height || s.Format != desc_.Format ||
      s.SampleDesc.Count != desc_.SampleDesc.Count || desc_.Usage == D3D11_USAGE_IMMUTABLE) {
    return;  // as on Windows: a mismatched copy does nothing and reports nothing
  }
  MutexLockPair lock(&mutex_, &source->mutex_);
  if (mapped_ || source->mapped_)
    return;
  pixels_ = source->pixels_;
}

void Texture::Update(const D3D11_BOX* box, const uint8_t* data, UINT row_pitch) {
  UINT left = 0, top = 0, right = desc_.Width, bottom = desc_.Height;
  if (box != nullptr) {
    left = box->left;
    top = box->top;
    right = std::min(box->right, desc_.Width);
    bottom = std::min(box->bottom, desc_.Height);
  }
  if (left >= right || top >= bottom || data == nullptr)
    return;
  UINT bpp = BytesPerPixel(desc_.Format);
  MutexLock lock(&mutex_);
  for (UINT y = top; y < bottom; ++y) {
    std::memcpy(&pixels_[size_t{y} * row_bytes() + size_t{left} * bpp],
                data + size_t{y - top} * row_pitch, size_t{right - left} * bpp);
  }
}

// ---- Context ----

HRESULT Context::QueryInterface(REFIID riid, void** object) {
  return QueryAs<ID3D11DeviceContext>(
      this, riid, object, {IID_IUnknown, IID_ID3D11DeviceChild, IID_ID3D11DeviceContext});
}
ULONG Context::AddRef() {
  return device_->AddRef();
}
ULONG Context::Release() {
  return device_->Release();
}
void Context::GetDevice(ID3D11Device** device) {
  if (device == nullptr)
    return;
  device_->AddRef();
  *device = device_;
}

Texture* AsTexture(ID3D11Resource* resource) {
  return resource == nullptr ? nullptr : dynamic_cast<Texture*>(resource);
}

HRESULT Context::Map(ID3D11Resource* resource,
                     UINT subresource,
                     D3D11_MAP type,
                     UINT flags,
                     D3D11_MAPPED_SUBRESOURCE* mapped) {
  constexpr UINT kDoNotWait = 0x100000;
  if (mapped != nullptr)
    *mapped = D3D11_MAPPED_SUBRESOURCE{};
  HRESULT hr;
  if (Fail(kVeskD3D11Map, &hr))
    return hr;
  Texture* texture = AsTexture(resource);
  if (texture == nullptr || mapped == nullptr || subresource != 0 || (flags & ~kDoNotWait)) {
    return E_INVALIDARG;
  }
  return texture->Map(type, mapped);
}

void Context::Unmap(ID3D11Resource* resource, UINT subresource) {
  Texture* texture = AsTexture(resource);
  if (texture != nullptr && subresource == 0)
    texture->Unmap();
}

void Context::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
  Texture* dst = AsTexture(destination);
  Texture* src = AsTexture(source);
  if (dst != nullptr && src != nullptr)
    dst->CopyFrom(src);
}

void Context::UpdateSubresource(ID3D11Resource* destination,
                                UINT subresource,
                                const D3D11_BOX* box,
                                const void* data,
                                UINT row_pitch,
                                UINT /*depth_pitch*/) {
  Texture* dst = AsTexture(destination);
  if (dst == nullptr || subresource != 0 || dst->desc().Usage == D3D11_USAGE_IMMUTABLE ||
      dst->desc().SampleDesc.Count > 1) {
    return;
  }
  dst->Update(box, static_cast<const uint8_t*>(data), row_pitch);
}

// ---- Device ----

// Checks a texture description as Windows would for what is offered: one
// mip level, one array slice, 4-byte formats.
HRESULT CheckTextureDesc(const D3D11_TEXTURE2D_DESC& d) {
  if (d.Width == 0 || d.Height == 0 || d.Width > kMaxTextureSize || d.Height > kMaxTextureSize) {
    return E_INVALIDARG;
  }
  bool one_pixel = d.Width == 1 && d.Height == 1;
  if (d.MipLevels != 1 && !(d.MipLevels == 0 && one_pixel))
    return E_INVALIDARG;
  if (d.ArraySize != 1 || (d.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE))
    return E_INVALIDARG;
  if (BytesPerPixel(d.Format) == 0)
    return E_INVALIDARG;
  if (d.SampleDesc.Count == 0 || d.SampleDesc.Count > 8)
    return E_INVALIDARG;
  switch (d.Usage) {
    case D3D11_USAGE_STAGING:
      if (d.BindFlags != 0 || d.CPUAccessFlags == 0 || d.SampleDesc.Count != 1) {
        return E_INVALIDARG;
      }
      break;
    case D3D11_USAGE_DEFAULT:
    case D3D11_USAGE_IMMUTABLE:
      if (d.CPUAccessFlags != 0)
        return E_INVALIDARG;
      break;
    case D3D11_USAGE_DYNAMIC:
      if (d.CPUAccessFlags != D3D11_CPU_ACCESS_WRITE || d.SampleDesc.Count != 1) {
        return E_INVALIDARG;
      }
      break;
    default:
      return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                const D3D11_SUBRESOURCE_DATA* initial_data,
                                ID3D11Texture2D** texture) {
  if (texture != nullptr)
    *texture = nullptr;
  HRESULT hr;
  if (Fail(kVeskD3D11CreateTexture2D, &hr))
    return hr;
  if (desc == nullptr)
    return E_INVALIDARG;
  hr = CheckTextureDesc(*desc);
  if (FAILED(hr))
    return hr;
  if (desc->Usage == D3D11_USAGE_IMMUTABLE && initial_data == nullptr)
    return E_INVALIDARG;
  UINT row = desc->Width * BytesPerPixel(desc->Format);
  if (initial_data != nullptr &&
      (initial_data->pSysMem == nullptr || initial_data->SysMemPitch < row)) {
    return E_INVALIDARG;
  }
  if (texture == nullptr)
    return S_FALSE;  // description check only
  D3D11_TEXTURE2D_DESC stored = *desc;
  stored.MipLevels = 1;
  Texture* made = new Texture(this, stored);
  if (initial_data != nullptr)
    made->SetPixels(initial_data->pSysMem, initial_data->SysMemPitch);
  *texture = made;
  return S_OK;
}

// ---- SwapChain ----

HRESULT SwapChain::GetDevice(REFIID riid, void** device) {
  if (device == nullptr)
    return E_INVALIDARG;
  *device = nullptr;
  HRESULT hr;
  if (Fail(kVeskD3D11GetDevice, &hr))
    return hr;
  return device_->QueryInterface(riid, device);
}

// What a present shows: the back buffer becomes the front buffer. Kept out of
// line and shared by every swap chain, so that one patch of this code sees
// every present of the process.
__attribute__((noinline)) HRESULT SwapChain::Present(UINT sync_interval, UINT flags) {
  HRESULT hr;
  if (Fail(kVeskD3D11Present, &hr))
    return hr;
  if (sync_interval > 4)
    return DXGI_ERROR_INVALID_CALL;
  if (flags & DXGI_PRESENT_TEST)
    return S_OK;
  {
    MutexLock lock(&mutex_);
    front_ = back_buffer_->Pixels();
  }
  present_count_.fetch_add(1);
  K().presents.fetch_add(1);
  return S_OK;
}

HRESULT SwapChain::GetBuffer(UINT buffer, REFIID riid, void** surface) {
  if (surface == nullptr)
    return E_INVALIDARG;
  *surface = nullptr;
  HRESULT hr;
  if (Fail(kVeskD3D11GetBuffer, &hr))
    return hr;
  // With the discard swap effect only buffer 0 can be reached.
  if (buffer != 0)
    return DXGI_ERROR_INVALID_CALL;
  MutexLock lock(&mutex_);
  return back_buffer_->QueryInterface(riid, surface);
}

HRESULT SwapChain::ResizeBuffers(UINT count,
                                 UINT width,
                                 UINT height,
                                 DXGI_FORMAT format,
                                 UINT flags) {
  HRESULT hr;
  if (Fail(kVeskD3D11ResizeBuffers, &hr))
    return hr;
  if (count > 16)
    return DXGI_ERROR_INVALID_CALL;
  if (format != DXGI_FORMAT_UNKNOWN && BytesPerPixel(format) == 0)
    return DXGI_ERROR_INVALID_CALL;
  if (width > kMaxTextureSize || height > kMaxTextureSize)
    return DXGI_ERROR_INVALID_CALL;
  MutexLock lock(&mutex_);
  // A back buffer still referenced outside the swap chain cannot be dropped.
  if (back_buffer_->refs() > 1)
    return DXGI_ERROR_INVALID_CALL;
  if (count != 0)
    desc_.BufferCount = count;
  if (width != 0)
    desc_.BufferDesc.Width = width;
  if (height != 0)
    desc_.BufferDesc.Height = height;
  if (format != DXGI_FORMAT_UNKNOWN)
    desc_.BufferDesc.Format = format;
  desc_.Flags = flags;
  back_buffer_->Release();
  back_buffer_ = MakeBackBuffer();
  front_.clear();
  return S_OK;
}

// ---- creation ----

bool KnownFeatureLevel(D3D_FEATURE_LEVEL level) {
  switch (level) {
    case D3D_FEATURE_LEVEL_9_1:
    case D3D_FEATURE_LEVEL_9_2:
    case D3D_FEATURE_LEVEL_9_3:
    case D3D_FEATURE_LEVEL_10_0:
    case D3D_FEATURE_LEVEL_10_1:
    case D3D_FEATURE_LEVEL_11_0:
    case D3D_FEATURE_LEVEL_11_1:
      return true;
  }
  return false;
}

HRESULT CheckSwapChainDesc(DXGI_SWAP_CHAIN_DESC* d) {
  if (d->OutputWindow == nullptr)
    return DXGI_ERROR_INVALID_CALL;
  if (d->BufferCount == 0 || d->BufferCount > 16)
    return DXGI_ERROR_INVALID_CALL;
  if (BytesPerPixel(d->BufferDesc.Format) == 0)
    return E_INVALIDARG;
  if (d->SampleDesc.Count == 0 || d->SampleDesc.Count > 8)
    return E_INVALIDARG;
  if (d->BufferDesc.Width == 0)
    d->BufferDesc.Width = K().default_width.load();
  if (d->BufferDesc.Height == 0)
    d->BufferDesc.Height = K().default_height.load();
  if (d->BufferDesc.Width > kMaxTextureSize || d->BufferDesc.Height > kMaxTextureSize) {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT Create(IDXGIAdapter* adapter,
               D3D_DRIVER_TYPE driver_type,
               void* software_module,
               UINT flags,
               const D3D_FEATURE_LEVEL* feature_levels,
               UINT levels,
               UINT sdk_version,
               const DXGI_SWAP_CHAIN_DESC* swap_desc,
               IDXGISwapChain** swap_chain,
               ID3D11Device** device,
               D3D_FEATURE_LEVEL* feature_level,
               ID3D11DeviceContext** context) {
  if (swap_chain)
    *swap_chain = nullptr;
  if (device)
    *device = nullptr;
  if (context)
    *context = nullptr;
  if (feature_level)
    *feature_level = static_cast<D3D_FEATURE_LEVEL>(0);
  // No adapters are offered: only the default one (null) with a driver type.
  if (adapter != nullptr || sdk_version != D3D11_SDK_VERSION)
    return E_INVALIDARG;
  if (driver_type == D3D_DRIVER_TYPE_UNKNOWN || driver_type > D3D_DRIVER_TYPE_WARP) {
    return E_INVALIDARG;
  }
  if ((driver_type == D3D_DRIVER_TYPE_SOFTWARE) != (software_module != nullptr)) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  if (K().driver[driver_type].Take(&hr))
    return hr;
  static const D3D_FEATURE_LEVEL kDefaultLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                     D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                     D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
  if (feature_levels == nullptr || levels == 0) {
    feature_levels = kDefaultLevels;
    levels = sizeof(kDefaultLevels) / sizeof(kDefaultLevels[0]);
  }
  for (UINT i = 0; i < levels; ++i) {
    if (!KnownFeatureLevel(feature_levels[i]))
      return E_INVALIDARG;
  }
  DXGI_SWAP_CHAIN_DESC desc{};
  if (swap_chain != nullptr) {
    if (swap_desc == nullptr)
      return E_INVALIDARG;
    desc = *swap_desc;
    hr = CheckSwapChainDesc(&desc);
    if (FAILED(hr))
      return hr;
  }
  Device* made = new Device(driver_type, feature_levels[0], flags);
  if (swap_chain != nullptr)
    *swap_chain = new SwapChain(made, desc);
  if (feature_level)
    *feature_level = feature_levels[0];
  if (context)
    made->GetImmediateContext(context);
  if (device) {
    *device = made;
  } else {
    made->Release();
  }
  return S_OK;
}

__attribute__((constructor)) void ReadSettingsFromEnvironment() {
  Knobs& k = K();
  const NamedSwitch switches[] = {
      {"hardware", &k.driver[D3D_DRIVER_TYPE_HARDWARE]},
      {"reference", &k.driver[D3D_DRIVER_TYPE_REFERENCE]},
      {"null", &k.driver[D3D_DRIVER_TYPE_NULL]},
      {"software", &k.driver[D3D_DRIVER_TYPE_SOFTWARE]},
      {"warp", &k.driver[D3D_DRIVER_TYPE_WARP]},
      {"getbuffer", &k.calls[kVeskD3D11GetBuffer]},
      {"getdevice", &k.calls[kVeskD3D11GetDevice]},
      {"createtexture2d", &k.calls[kVeskD3D11CreateTexture2D]},
      {"map", &k.calls[kVeskD3D11Map]},
      {"present", &k.calls[kVeskD3D11Present]},
      {"resizebuffers", &k.calls[kVeskD3D11ResizeBuffers]},
  };
  ReadFailureList("VESK_D3D11_FAIL", switches);
  if (const char* alignment = std::getenv("VESK_D3D11_MAP_ALIGNMENT")) {
    K().map_alignment.store(static_cast<UINT>(std::strtoul(alignment, nullptr, 0)));
  }
}

}  // namespace
}  // namespace vesk::platform

using namespace vesk::platform;

extern "C" {

HRESULT D3D11CreateDeviceAndSwapChain(IDXGIAdapter* adapter,
                                      D3D_DRIVER_TYPE driver_type,
                                      void* software_module,
                                      UINT flags,
                                      const D3D_FEATURE_LEVEL* feature_levels,
                                      UINT levels,
                                      UINT sdk_version,
                                      const DXGI_SWAP_CHAIN_DESC* desc,
                                      IDXGISwapChain** swap_chain,
                                      ID3D11Device** device,
                                      D3D_FEATURE_LEVEL* feature_level,
                                      ID3D11DeviceContext** context) {
  return Create(adapter, driver_type, software_module, flags, feature_levels, levels, sdk_version,
                desc, swap_chain, device, feature_level, context);
}

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter,
                          D3D_DRIVER_TYPE driver_type,
                          void* software_module,
                          UINT flags,
                          const D3D_FEATURE_LEVEL* feature_levels,
                          UINT levels,
                          UINT sdk_version,
                          ID3D11Device** device,
                          D3D_FEATURE_LEVEL* feature_level,
                          ID3D11DeviceContext** context) {
  return Create(adapter, driver_type, software_module, flags, feature_levels, levels, sdk_version,
                nullptr, nullptr, device, feature_level, context);
}

void VeskD3D11FailDriverType(D3D_DRIVER_TYPE type, HRESULT hr, int32_t count) {
  if (type < kDriverTypes)
    K().driver[type].Set(hr, count);
}

void VeskD3D11FailCall(int32_t call, HRESULT hr, int32_t count) {
  if (call >= 0 && call < kCalls)
    K().calls[call].Set(hr, count);
}

void VeskD3D11SetMapRowAlignment(UINT alignment) {
  K().map_alignment.store(alignment);
}

void VeskD3D11SetDefaultBufferSize(UINT width, UINT height) {
  K().default_width.store(width);
  K().default_height.store(height);
}

void VeskD3D11ResetTestControls() {
  for (FailureSwitch& s : K().driver)
    s.Clear();
  for (FailureSwitch& s : K().calls)
    s.Clear();
  K().map_alignment.store(0);
  K().default_width.store(100);
  K().default_height.store(100);
}

uint64_t VeskD3D11PresentCount() {
  return K().presents.load();
}

uint64_t VeskD3D11CopyFrontBuffer(IDXGISwapChain* swap_chain, void* out, uint64_t size) {
  auto* chain = swap_chain == nullptr ? nullptr : dynamic_cast<SwapChain*>(swap_chain);
  return chain == nullptr ? 0 : chain->CopyFrontBuffer(out, size);
}

int64_t VeskD3D11LiveObjects() {
  return K().live_objects.load();
}

}  // extern "C"
