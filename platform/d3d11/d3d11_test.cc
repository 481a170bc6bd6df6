#include "platform/d3d11/d3d11.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/com/vtable_slot.h"
#include "platform/d3d11/d3d11_test_control.h"
#include "platform/d3d11/dxgi.h"

namespace vesk::platform {
namespace {

HWND FakeWindow() {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
}

DXGI_SWAP_CHAIN_DESC ChainDesc(UINT width, UINT height, DXGI_FORMAT format) {
  DXGI_SWAP_CHAIN_DESC desc{};
  desc.BufferDesc.Width = width;
  desc.BufferDesc.Height = height;
  desc.BufferDesc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 1;
  desc.OutputWindow = FakeWindow();
  desc.Windowed = TRUE;
  desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
  return desc;
}

struct Chain {
  IDXGISwapChain* swap_chain = nullptr;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  HRESULT hr = E_FAIL;
  ~Chain() {
    if (context)
      context->Release();
    if (device)
      device->Release();
    if (swap_chain)
      swap_chain->Release();
  }
};

void MakeChain(Chain* c, D3D_DRIVER_TYPE type, const DXGI_SWAP_CHAIN_DESC& desc) {
  c->hr = D3D11CreateDeviceAndSwapChain(nullptr, type, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                        &desc, &c->swap_chain, &c->device, nullptr, &c->context);
}

// A pixel value that differs by row, column and frame.
uint32_t PatternPixel(UINT frame, UINT x, UINT y) {
  return (frame << 24) ^ (y << 12) ^ x;
}

std::vector<uint32_t> Pattern(UINT frame, UINT width, UINT height) {
  std::vector<uint32_t> pixels(size_t{width} * height);
  for (UINT y = 0; y < height; ++y) {
    for (UINT x = 0; x < width; ++x)
      pixels[size_t{y} * width + x] = PatternPixel(frame, x, y);
  }
  return pixels;
}

class D3D11Test : public ::testing::Test {
 protected:
  void SetUp() override { VeskD3D11ResetTestControls(); }
  void TearDown() override {
    VeskD3D11ResetTestControls();
    EXPECT_EQ(VeskD3D11LiveObjects(), 0);
  }
};

TEST_F(D3D11Test, MethodsSitInTheirWindowsSlots) {
  EXPECT_EQ(VtableSlotOf(&IUnknown::QueryInterface), 0u);
  EXPECT_EQ(VtableSlotOf(&IUnknown::Release), 2u);
  EXPECT_EQ(VtableSlotOf(&IDXGISwapChain::GetDevice), 7u);
  EXPECT_EQ(VtableSlotOf(&IDXGISwapChain::Present), 8u);
  EXPECT_EQ(VtableSlotOf(&IDXGISwapChain::GetBuffer), 9u);
  EXPECT_EQ(VtableSlotOf(&IDXGISwapChain::ResizeBuffers), 13u);
  EXPECT_EQ(VtableSlotOf(&IDXGISwapChain::GetLastPresentCount), 17u);
  EXPECT_EQ(VtableSlotOf(&ID3D11Texture2D::GetDesc), 10u);
  EXPECT_EQ(VtableSlotOf(&ID3D11Device::CreateTexture2D), 5u);
  EXPECT_EQ(VtableSlotOf(&ID3D11Device::GetImmediateContext), 40u);
  EXPECT_EQ(VtableSlotOf(&ID3D11Device::GetExceptionMode), 42u);
  EXPECT_EQ(VtableSlotOf(&ID3D11DeviceContext::Map), 14u);
  EXPECT_EQ(VtableSlotOf(&ID3D11DeviceContext::Unmap), 15u);
  EXPECT_EQ(VtableSlotOf(&ID3D11DeviceContext::CopyResource), 47u);
  EXPECT_EQ(VtableSlotOf(&ID3D11DeviceContext::UpdateSubresource), 48u);
}

// A hook on slot 8 of one swap chain serves every swap chain: they share the
// code, and calling that code directly is a present.
TEST_F(D3D11Test, EverySwapChainSharesOnePresentEntry) {
  Chain a, b;
  MakeChain(&a, D3D_DRIVER_TYPE_NULL, ChainDesc(64, 32, DXGI_FORMAT_R10G10B10A2_UNORM));
  MakeChain(&b, D3D_DRIVER_TYPE_HARDWARE, ChainDesc(128, 16, DXGI_FORMAT_B8G8R8A8_UNORM));
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(b.hr, S_OK);
  void* entry = VtableEntry(a.swap_chain, 8);
  EXPECT_EQ(entry, VtableEntry(b.swap_chain, 8));
  uint64_t before = VeskD3D11PresentCount();
  using PresentFn = HRESULT (*)(IDXGISwapChain*, UINT, UINT);
  EXPECT_EQ(reinterpret_cast<PresentFn>(entry)(b.swap_chain, 0, 0), S_OK);
  EXPECT_EQ(b.swap_chain->Present(1, 0), S_OK);
  EXPECT_EQ(b.swap_chain->Present(0, DXGI_PRESENT_TEST), S_OK);  // shows nothing
  EXPECT_EQ(VeskD3D11PresentCount(), before + 2);
  UINT count = 0;
  EXPECT_EQ(b.swap_chain->GetLastPresentCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
}

TEST_F(D3D11Test, DriverTypes) {
  struct Case {
    D3D_DRIVER_TYPE type;
    HRESULT expected;
  } cases[] = {
      {D3D_DRIVER_TYPE_HARDWARE, S_OK},         {D3D_DRIVER_TYPE_NULL, S_OK},
      {D3D_DRIVER_TYPE_REFERENCE, S_OK},        {D3D_DRIVER_TYPE_WARP, S_OK},
      {D3D_DRIVER_TYPE_SOFTWARE, E_INVALIDARG},  // no software module given
      {D3D_DRIVER_TYPE_UNKNOWN, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Chain chain;
    MakeChain(&chain, c.type, ChainDesc(0, 0, DXGI_FORMAT_R10G10B10A2_UNORM));
    EXPECT_EQ(chain.hr, c.expected);
    EXPECT_EQ(chain.swap_chain != nullptr, c.expected == S_OK);
    if (chain.swap_chain) {
      DXGI_SWAP_CHAIN_DESC desc;
      ASSERT_EQ(chain.swap_chain->GetDesc(&desc), S_OK);
      EXPECT_EQ(desc.BufferDesc.Width, 100u);  // a zero size takes the window's
      EXPECT_EQ(desc.BufferDesc.Height, 100u);
    }
  }
  // A bad SDK version or an adapter are refused.
  DXGI_SWAP_CHAIN_DESC desc = ChainDesc(8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  IDXGISwapChain* chain = reinterpret_cast<IDXGISwapChain*>(1);
  EXPECT_EQ(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                          6, &desc, &chain, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(chain, nullptr);
}

TEST_F(D3D11Test, DriverTypeThatCannotBeCreated) {
  const HRESULT kUnsupported = DXGI_ERROR_UNSUPPORTED;
  VeskD3D11FailDriverType(D3D_DRIVER_TYPE_HARDWARE, kUnsupported, 1);
  Chain first, second, null_type;
  MakeChain(&first, D3D_DRIVER_TYPE_HARDWARE, ChainDesc(8, 8, DXGI_FORMAT_R10G10B10A2_UNORM));
  MakeChain(&null_type, D3D_DRIVER_TYPE_NULL, ChainDesc(8, 8, DXGI_FORMAT_R10G10B10A2_UNORM));
  MakeChain(&second, D3D_DRIVER_TYPE_HARDWARE, ChainDesc(8, 8, DXGI_FORMAT_R10G10B10A2_UNORM));
  EXPECT_EQ(first.hr, kUnsupported);
  EXPECT_EQ(first.swap_chain, nullptr);
  EXPECT_EQ(first.device, nullptr);
  EXPECT_EQ(null_type.hr, S_OK);
  EXPECT_EQ(second.hr, S_OK);  // the switch was for one try
}

TEST_F(D3D11Test, BackBufferFormatsSizesAndResize) {
  for (DXGI_FORMAT format : {DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM}) {
    SCOPED_TRACE(format);
    Chain c;
    MakeChain(&c, D3D_DRIVER_TYPE_HARDWARE, ChainDesc(1280, 720, format));
    ASSERT_EQ(c.hr, S_OK);
    ID3D11Texture2D* back = nullptr;
    ASSERT_EQ(c.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back)),
              S_OK);
    D3D11_TEXTURE2D_DESC desc;
    back->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 1280u);
    EXPECT_EQ(desc.Height, 720u);
    EXPECT_EQ(desc.Format, format);
    EXPECT_EQ(desc.Usage, D3D11_USAGE_DEFAULT);
    EXPECT_EQ(desc.SampleDesc.Count, 1u);
    // As on Windows, a resize is refused while the back buffer is held.
    EXPECT_EQ(c.swap_chain->ResizeBuffers(0, 1920, 1080, DXGI_FORMAT_UNKNOWN, 0),
              DXGI_ERROR_INVALID_CALL);
    back->Release();
    ASSERT_EQ(c.swap_chain->ResizeBuffers(0, 1920, 1080, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    ASSERT_EQ(c.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back)),
              S_OK);
    back->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 1920u);
    EXPECT_EQ(desc.Height, 1080u);
    EXPECT_EQ(desc.Format, format);
    back->Release();
    void* other = nullptr;
    EXPECT_EQ(c.swap_chain->GetBuffer(1, IID_ID3D11Texture2D, &other), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(c.swap_chain->GetBuffer(0, IID_IDXGISwapChain, &other), E_NOINTERFACE);
  }
}

// The read-back path of a present capture: back buffer → staging texture
// made from its description → CopyResource → Map, with tight and padded rows.
TEST_F(D3D11Test, MapReadsBackWhatPresentShowed) {
  const UINT kWidth = 100, kHeight = 30;
  for (UINT alignment : {0u, 256u}) {
    SCOPED_TRACE(alignment);
    VeskD3D11SetMapRowAlignment(alignment);
    Chain c;
    MakeChain(&c, D3D_DRIVER_TYPE_HARDWARE,
              ChainDesc(kWidth, kHeight, DXGI_FORMAT_R10G10B10A2_UNORM));
    ASSERT_EQ(c.hr, S_OK);
    ID3D11Texture2D* back = nullptr;
    ASSERT_EQ(c.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back)),
              S_OK);
    std::vector<uint32_t> pattern = Pattern(7, kWidth, kHeight);
    c.context->UpdateSubresource(back, 0, nullptr, pattern.data(), kWidth * 4, 0);
    ASSERT_EQ(c.swap_chain->Present(0, 0), S_OK);
    std::vector<uint32_t> front(pattern.size());
    EXPECT_EQ(VeskD3D11CopyFrontBuffer(c.swap_chain, front.data(), front.size() * 4),
              front.size() * 4);
    EXPECT_EQ(front, pattern);

    ID3D11Device* device = nullptr;
    ASSERT_EQ(c.swap_chain->GetDevice(IID_ID3D11Device, reinterpret_cast<void**>(&device)), S_OK);
    EXPECT_EQ(device, c.device);
    D3D11_TEXTURE2D_DESC desc;
    back->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags &= D3D11_RESOURCE_MISC_TEXTURECUBE;
    ID3D11Texture2D* staging = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &staging), S_OK);
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    EXPECT_EQ(context, c.context);
    context->CopyResource(staging, back);
    D3D11_MAPPED_SUBRESOURCE mapped;
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    UINT expected_pitch = alignment ? 512 : kWidth * 4;
    EXPECT_EQ(mapped.RowPitch, expected_pitch);
    for (UINT y = 0; y < kHeight; ++y) {
      ASSERT_EQ(std::memcmp(static_cast<uint8_t*>(mapped.pData) + y * mapped.RowPitch,
                            &pattern[y * kWidth], kWidth * 4),
                0)
          << "row " << y;
    }
    // Mapped twice is refused; a back buffer cannot be mapped.
    D3D11_MAPPED_SUBRESOURCE again;
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
    EXPECT_EQ(context->Map(back, 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
    context->Unmap(staging, 0);
    context->Release();
    staging->Release();
    device->Release();
    back->Release();
  }
}

TEST_F(D3D11Test, TextureRules) {
  Chain c;
  MakeChain(&c, D3D_DRIVER_TYPE_HARDWARE, ChainDesc(16, 16, DXGI_FORMAT_B8G8R8A8_UNORM));
  ASSERT_EQ(c.hr, S_OK);
  D3D11_TEXTURE2D_DESC staging{16,
                               16,
                               1,
                               1,
                               DXGI_FORMAT_B8G8R8A8_UNORM,
                               {1, 0},
                               D3D11_USAGE_STAGING,
                               0,
                               D3D11_CPU_ACCESS_READ,
                               0};
  ID3D11Texture2D* texture = nullptr;
  D3D11_TEXTURE2D_DESC multisampled = staging;
  multisampled.SampleDesc.Count = 4;
  EXPECT_EQ(c.device->CreateTexture2D(&multisampled, nullptr, &texture), E_INVALIDARG);
  EXPECT_EQ(texture, nullptr);
  D3D11_TEXTURE2D_DESC bound = staging;
  bound.BindFlags = D3D11_BIND_RENDER_TARGET;
  EXPECT_EQ(c.device->CreateTexture2D(&bound, nullptr, &texture), E_INVALIDARG);
  D3D11_TEXTURE2D_DESC cube = staging;
  cube.MiscFlags = D3D11_RESOURCE_MISC_TEXTURECUBE;
  EXPECT_EQ(c.device->CreateTexture2D(&cube, nullptr, &texture), E_INVALIDARG);
  EXPECT_EQ(c.device->CreateTexture2D(&staging, nullptr, nullptr), S_FALSE);  // check only

  // A copy between textures of different sizes does nothing.
  D3D11_TEXTURE2D_DESC small = staging;
  small.Width = 8;
  ASSERT_EQ(c.device->CreateTexture2D(&small, nullptr, &texture), S_OK);
  ID3D11Texture2D* back = nullptr;
  ASSERT_EQ(c.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&back)), S_OK);
  std::vector<uint32_t> pattern = Pattern(1, 16, 16);
  c.context->UpdateSubresource(back, 0, nullptr, pattern.data(), 64, 0);
  c.context->CopyResource(texture, back);
  D3D11_MAPPED_SUBRESOURCE mapped;
  ASSERT_EQ(c.context->Map(texture, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  EXPECT_EQ(static_cast<uint32_t*>(mapped.pData)[1], 0u);
  c.context->Unmap(texture, 0);
  texture->Release();
  back->Release();
}

TEST_F(D3D11Test, FailureSwitches) {
  Chain c;
  MakeChain(&c, D3D_DRIVER_TYPE_HARDWARE, ChainDesc(16, 16, DXGI_FORMAT_R10G10B10A2_UNORM));
  ASSERT_EQ(c.hr, S_OK);
  const HRESULT kRemoved = DXGI_ERROR_DEVICE_REMOVED;

  VeskD3D11FailCall(kVeskD3D11GetBuffer, kRemoved, 1);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(c.swap_chain->GetBuffer(0, IID_ID3D11Texture2D, &object), kRemoved);
  EXPECT_EQ(object, nullptr);
  VeskD3D11FailCall(kVeskD3D11GetDevice, kRemoved, 1);
  EXPECT_EQ(c.swap_chain->GetDevice(IID_ID3D11Device, &object), kRemoved);
  EXPECT_EQ(object, nullptr);

  D3D11_TEXTURE2D_DESC desc{16,
                            16,
                            1,
                            1,
                            DXGI_FORMAT_R10G10B10A2_UNORM,
                            {1, 0},
                            D3D11_USAGE_STAGING,
                            0,
                            D3D11_CPU_ACCESS_READ,
                            0};
  ID3D11Texture2D* staging = nullptr;
  VeskD3D11FailCall(kVeskD3D11CreateTexture2D, E_OUTOFMEMORY, 1);
  EXPECT_EQ(c.device->CreateTexture2D(&desc, nullptr, &staging), E_OUTOFMEMORY);
  ASSERT_EQ(c.device->CreateTexture2D(&desc, nullptr, &staging), S_OK);

  // Map fails on every call until switched off, and maps nothing.
  VeskD3D11FailCall(kVeskD3D11Map, kRemoved, -1);
  for (int i = 0; i < 3; ++i) {
    D3D11_MAPPED_SUBRESOURCE mapped{reinterpret_cast<void*>(1), 7, 7};
    EXPECT_EQ(c.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), kRemoved);
    EXPECT_EQ(mapped.pData, nullptr);
    EXPECT_EQ(mapped.RowPitch, 0u);
  }
  VeskD3D11FailCall(kVeskD3D11Map, S_OK, 0);
  D3D11_MAPPED_SUBRESOURCE mapped;
  EXPECT_EQ(c.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
  c.context->Unmap(staging, 0);
  staging->Release();
}

}  // namespace
}  // namespace vesk::platform
