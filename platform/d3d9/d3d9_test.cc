#include "platform/d3d9/d3d9.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/com/vtable_slot.h"
#include "platform/d3d9/d3d9_test_control.h"

namespace vesk::platform {
namespace {

HWND FakeWindow() {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4321));
}

D3DPRESENT_PARAMETERS Params(UINT width, UINT height, D3DFORMAT format) {
  D3DPRESENT_PARAMETERS p{};
  p.BackBufferWidth = width;
  p.BackBufferHeight = height;
  p.BackBufferFormat = format;
  p.SwapEffect = D3DSWAPEFFECT_DISCARD;
  p.hDeviceWindow = FakeWindow();
  p.Windowed = TRUE;
  return p;
}

class D3D9Test : public ::testing::Test {
 protected:
  void SetUp() override {
    VeskD3D9ResetTestControls();
    d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d_, nullptr);
  }
  void TearDown() override {
    for (IDirect3DDevice9* device : devices_)
      device->Release();
    if (d3d_)
      d3d_->Release();
    VeskD3D9ResetTestControls();
    EXPECT_EQ(VeskD3D9LiveObjects(), 0);
  }

  HRESULT Create(D3DDEVTYPE type, D3DPRESENT_PARAMETERS params, IDirect3DDevice9** device) {
    HRESULT hr = d3d_->CreateDevice(D3DADAPTER_DEFAULT, type, FakeWindow(),
                                    D3DCREATE_SOFTWARE_VERTEXPROCESSING, &params, device);
    if (SUCCEEDED(hr))
      devices_.push_back(*device);
    return hr;
  }
  IDirect3DDevice9* Device(D3DPRESENT_PARAMETERS params) {
    IDirect3DDevice9* device = nullptr;
    EXPECT_EQ(Create(D3DDEVTYPE_HAL, params, &device), S_OK);
    return device;
  }

  IDirect3D9* d3d_ = nullptr;
  std::vector<IDirect3DDevice9*> devices_;
};

TEST_F(D3D9Test, MethodsSitInTheirWindowsSlots) {
  EXPECT_EQ(VtableSlotOf(&IDirect3D9::CreateDevice), 16u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::Reset), 16u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::Present), 17u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::GetBackBuffer), 18u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::CreateRenderTarget), 28u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::UpdateSurface), 30u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::GetRenderTargetData), 32u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::StretchRect), 34u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::CreateOffscreenPlainSurface), 36u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::BeginScene), 41u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::EndScene), 42u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DDevice9::Clear), 43u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DSurface9::GetDesc), 12u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DSurface9::LockRect), 13u);
  EXPECT_EQ(VtableSlotOf(&IDirect3DSurface9::UnlockRect), 14u);
}

// The throw-away null-reference device of an installer and the game's HAL
// device share the EndScene code, so one hook serves both.
TEST_F(D3D9Test, EveryDeviceTypeSharesOneEndSceneEntry) {
  D3DPRESENT_PARAMETERS throwaway = Params(0, 0, D3DFMT_UNKNOWN);
  IDirect3DDevice9* nullref = nullptr;
  ASSERT_EQ(Create(D3DDEVTYPE_NULLREF, throwaway, &nullref), S_OK);
  IDirect3DDevice9* hal = Device(Params(320, 200, D3DFMT_X8R8G8B8));
  ASSERT_NE(hal, nullptr);
  void* entry = VtableEntry(nullref, 42);
  EXPECT_EQ(entry, VtableEntry(hal, 42));
  uint64_t before = VeskD3D9EndSceneCount();
  ASSERT_EQ(hal->BeginScene(), S_OK);
  EXPECT_EQ(hal->BeginScene(), D3DERR_INVALIDCALL);
  using EndSceneFn = HRESULT (*)(IDirect3DDevice9*);
  EXPECT_EQ(reinterpret_cast<EndSceneFn>(entry)(hal), S_OK);
  EXPECT_EQ(hal->EndScene(), D3DERR_INVALIDCALL);  // no scene any more
  EXPECT_EQ(VeskD3D9EndSceneCount(), before + 1);
}

TEST_F(D3D9Test, DeviceTypesAndPresentationDefaults) {
  struct Case {
    D3DDEVTYPE type;
    HRESULT expected;
  } cases[] = {{D3DDEVTYPE_HAL, S_OK},
               {D3DDEVTYPE_NULLREF, S_OK},
               {D3DDEVTYPE_REF, S_OK},
               {D3DDEVTYPE_SW, D3DERR_INVALIDCALL},
               {static_cast<D3DDEVTYPE>(9), D3DERR_INVALIDCALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    D3DPRESENT_PARAMETERS params = Params(0, 0, D3DFMT_UNKNOWN);
    IDirect3DDevice9* device = nullptr;
    EXPECT_EQ(Create(c.type, params, &device), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(device, nullptr);
      continue;
    }
    IDirect3DSurface9* back = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
    D3DSURFACE_DESC desc;
    ASSERT_EQ(back->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.Width, 640u);
    EXPECT_EQ(desc.Height, 480u);
    EXPECT_EQ(desc.Format, D3DFMT_X8R8G8B8);
    EXPECT_EQ(desc.Pool, D3DPOOL_DEFAULT);
    EXPECT_EQ(desc.Usage, D3DUSAGE_RENDERTARGET);
    back->Release();
  }
  // One vertex-processing mode must be named.
  D3DPRESENT_PARAMETERS params = Params(8, 8, D3DFMT_X8R8G8B8);
  IDirect3DDevice9* device = nullptr;
  EXPECT_EQ(d3d_->CreateDevice(0, D3DDEVTYPE_HAL, FakeWindow(), 0, &params, &device),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(Direct3DCreate9(31), nullptr);
}

TEST_F(D3D9Test, DeviceTypeThatCannotBeCreated) {
  VeskD3D9FailDeviceType(D3DDEVTYPE_HAL, D3DERR_NOTAVAILABLE, -1);
  IDirect3DDevice9* device = nullptr;
  EXPECT_EQ(Create(D3DDEVTYPE_HAL, Params(0, 0, D3DFMT_UNKNOWN), &device), D3DERR_NOTAVAILABLE);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(Create(D3DDEVTYPE_NULLREF, Params(0, 0, D3DFMT_UNKNOWN), &device), S_OK);
  VeskD3D9FailCall(kVeskD3D9Direct3DCreate9, E_FAIL, 1);
  EXPECT_EQ(Direct3DCreate9(D3D_SDK_VERSION), nullptr);
}

// Draws a pattern of rectangles with Clear, ends the scene and presents,
// then reads it back the way an end-of-scene capture does.
void DrawFrame(IDirect3DDevice9* device, UINT width, UINT height, D3DCOLOR color) {
  ASSERT_EQ(device->BeginScene(), S_OK);
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), S_OK);
  D3DRECT rect{0, 0, static_cast<LONG>(width / 2), static_cast<LONG>(height / 2)};
  ASSERT_EQ(device->Clear(1, &rect, D3DCLEAR_TARGET, color, 1.0f, 0), S_OK);
  ASSERT_EQ(device->EndScene(), S_OK);
}

TEST_F(D3D9Test, LockRectReadsBackWhatEndSceneShowed) {
  struct Case {
    D3DFORMAT format;
    UINT bpp;
    uint32_t expected;  // the pixel of colour 0xFF336699 in that format
  } cases[] = {{D3DFMT_X8R8G8B8, 4, 0xFF336699u},
               {D3DFMT_A8R8G8B8, 4, 0xFF336699u},
               {D3DFMT_R5G6B5, 2, (0x33u >> 3) << 11 | (0x66u >> 2) << 5 | (0x99u >> 3)}};
  for (UINT alignment : {0u, 64u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.format << " align " << alignment);
      VeskD3D9SetPitchAlignment(alignment);
      const UINT kWidth = 200, kHeight = 120;
      IDirect3DDevice9* device = Device(Params(kWidth, kHeight, c.format));
      ASSERT_NE(device, nullptr);
      DrawFrame(device, kWidth, kHeight, 0xFF336699u);
      IDirect3DSurface9* back = nullptr;
      ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
      D3DSURFACE_DESC desc;
      back->GetDesc(&desc);
      IDirect3DSurface9* sysmem = nullptr;
      ASSERT_EQ(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                    D3DPOOL_SYSTEMMEM, &sysmem, nullptr),
                S_OK);
      ASSERT_EQ(device->GetRenderTargetData(back, sysmem), S_OK);
      D3DLOCKED_RECT locked;
      ASSERT_EQ(sysmem->LockRect(&locked, nullptr, D3DLOCK_READONLY | D3DLOCK_NO_DIRTY_UPDATE),
                S_OK);
      UINT row = kWidth * c.bpp;
      EXPECT_EQ(locked.Pitch, static_cast<INT>(alignment ? (row + 63) / 64 * 64 : row));
      auto pixel = [&](UINT x, UINT y) {
        uint32_t value = 0;
        std::memcpy(&value, static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch + x * c.bpp,
                    c.bpp);
        return value;
      };
      EXPECT_EQ(pixel(0, 0), c.expected);
      EXPECT_EQ(pixel(kWidth / 2 - 1, kHeight / 2 - 1), c.expected);
      EXPECT_EQ(pixel(kWidth / 2, 0), c.bpp == 4 ? 0xFF000000u : 0u);
      EXPECT_EQ(sysmem->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL);  // locked already
      EXPECT_EQ(sysmem->UnlockRect(), S_OK);
      // The render target itself is not lockable; a mismatched copy is refused.
      EXPECT_EQ(back->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL);
      IDirect3DSurface9* small = nullptr;
      ASSERT_EQ(device->CreateOffscreenPlainSurface(10, 10, desc.Format, D3DPOOL_SYSTEMMEM, &small,
                                                    nullptr),
                S_OK);
      EXPECT_EQ(device->GetRenderTargetData(back, small), D3DERR_INVALIDCALL);
      small->Release();
      sysmem->Release();
      back->Release();
      ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
    }
  }
}

TEST_F(D3D9Test, MultisampledBackBufferIsResolvedByStretchRect) {
  D3DPRESENT_PARAMETERS params = Params(64, 48, D3DFMT_X8R8G8B8);
  params.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES;
  IDirect3DDevice9* device = Device(params);
  ASSERT_NE(device, nullptr);
  DrawFrame(device, 64, 48, 0xFF102030u);
  IDirect3DSurface9* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
  D3DSURFACE_DESC desc;
  back->GetDesc(&desc);
  EXPECT_EQ(desc.MultiSampleType, D3DMULTISAMPLE_4_SAMPLES);
  IDirect3DSurface9* sysmem = nullptr;
  ASSERT_EQ(
      device->CreateOffscreenPlainSurface(64, 48, desc.Format, D3DPOOL_SYSTEMMEM, &sysmem, nullptr),
      S_OK);
  EXPECT_EQ(device->GetRenderTargetData(back, sysmem), D3DERR_INVALIDCALL);
  IDirect3DSurface9* resolved = nullptr;
  ASSERT_EQ(device->CreateRenderTarget(64, 48, desc.Format, D3DMULTISAMPLE_NONE, 0, FALSE,
                                       &resolved, nullptr),
            S_OK);
  ASSERT_EQ(device->StretchRect(back, nullptr, resolved, nullptr, D3DTEXF_NONE), S_OK);
  ASSERT_EQ(device->GetRenderTargetData(resolved, sysmem), S_OK);
  D3DLOCKED_RECT locked;
  ASSERT_EQ(sysmem->LockRect(&locked, nullptr, D3DLOCK_READONLY), S_OK);
  EXPECT_EQ(static_cast<uint32_t*>(locked.pBits)[0], 0xFF102030u);
  sysmem->UnlockRect();
  sysmem->Release();
  resolved->Release();
  back->Release();
}

TEST_F(D3D9Test, ResetMakesNewBackBuffers) {
  IDirect3DDevice9* device = Device(Params(1280, 720, D3DFMT_X8R8G8B8));
  ASSERT_NE(device, nullptr);
  IDirect3DSurface9* old_back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &old_back), S_OK);
  D3DPRESENT_PARAMETERS params = Params(1920, 1080, D3DFMT_R5G6B5);
  ASSERT_EQ(device->Reset(&params), S_OK);
  IDirect3DSurface9* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
  D3DSURFACE_DESC desc;
  back->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 1920u);
  EXPECT_EQ(desc.Height, 1080u);
  EXPECT_EQ(desc.Format, D3DFMT_R5G6B5);
  old_back->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 1280u);  // a surface still held stays valid
  old_back->Release();
  back->Release();
}

TEST_F(D3D9Test, FailureSwitches) {
  IDirect3DDevice9* device = Device(Params(128, 128, D3DFMT_X8R8G8B8));
  ASSERT_NE(device, nullptr);
  const HRESULT kLost = D3DERR_DEVICELOST;
  IDirect3DSurface9* surface = reinterpret_cast<IDirect3DSurface9*>(1);
  VeskD3D9FailCall(kVeskD3D9GetBackBuffer, kLost, 1);
  EXPECT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &surface), kLost);
  EXPECT_EQ(surface, nullptr);
  VeskD3D9FailCall(kVeskD3D9CreateOffscreenPlainSurface, E_OUTOFMEMORY, 1);
  EXPECT_EQ(device->CreateOffscreenPlainSurface(128, 128, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM,
                                                &surface, nullptr),
            E_OUTOFMEMORY);
  ASSERT_EQ(device->CreateOffscreenPlainSurface(128, 128, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM,
                                                &surface, nullptr),
            S_OK);
  IDirect3DSurface9* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
  VeskD3D9FailCall(kVeskD3D9GetRenderTargetData, kLost, 1);
  EXPECT_EQ(device->GetRenderTargetData(back, surface), kLost);
  VeskD3D9FailCall(kVeskD3D9LockRect, D3DERR_INVALIDCALL, 2);
  D3DLOCKED_RECT locked{7, reinterpret_cast<void*>(1)};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3DERR_INVALIDCALL);
    EXPECT_EQ(locked.pBits, nullptr);
  }
  EXPECT_EQ(surface->UnlockRect(), D3DERR_INVALIDCALL);  // nothing was locked
  EXPECT_EQ(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY), S_OK);
  surface->UnlockRect();
  back->Release();
  surface->Release();
}

}  // namespace
}  // namespace vesk::platform
