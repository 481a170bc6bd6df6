#pragma once

// DXGI as the Direct3D 11 stand-in offers it: formats, the swap-chain
// description and the swap chain, in their Windows vtable order
// (IDXGISwapChain::Present is slot 8). Implemented in libvesk_d3d11.so.
// Methods marked "placeholder" only hold their slot and answer E_NOTIMPL.

#include "platform/com/unknown.h"

enum DXGI_FORMAT : UINT {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_B8G8R8X8_UNORM = 88,
};

enum DXGI_MODE_SCANLINE_ORDER : UINT { DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED = 0 };
enum DXGI_MODE_SCALING : UINT { DXGI_MODE_SCALING_UNSPECIFIED = 0 };
enum DXGI_SWAP_EFFECT : UINT {
  DXGI_SWAP_EFFECT_DISCARD = 0,
  DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
  DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
  DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};

using DXGI_USAGE = UINT;
inline constexpr DXGI_USAGE DXGI_USAGE_SHADER_INPUT = 0x10;
inline constexpr DXGI_USAGE DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;

inline constexpr UINT DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH = 2;
// Present flag: only test whether presenting would work, show nothing.
inline constexpr UINT DXGI_PRESENT_TEST = 0x1;

#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001u)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002u)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004u)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005u)
#define DXGI_ERROR_DEVICE_HUNG ((HRESULT)0x887A0006u)
#define DXGI_ERROR_WAS_STILL_DRAWING ((HRESULT)0x887A000Au)

struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
};

struct DXGI_MODE_DESC {
  UINT Width;
  UINT Height;
  DXGI_RATIONAL RefreshRate;
  DXGI_FORMAT Format;
  DXGI_MODE_SCANLINE_ORDER ScanlineOrdering;
  DXGI_MODE_SCALING Scaling;
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

struct DXGI_SWAP_CHAIN_DESC {
  DXGI_MODE_DESC BufferDesc;
  DXGI_SAMPLE_DESC SampleDesc;
  DXGI_USAGE BufferUsage;
  UINT BufferCount;
  HWND OutputWindow;
  BOOL Windowed;
  DXGI_SWAP_EFFECT SwapEffect;
  UINT Flags;
};

struct DXGI_FRAME_STATISTICS {
  UINT PresentCount;
  UINT PresentRefreshCount;
  UINT SyncRefreshCount;
  int64_t SyncQPCTime;
  int64_t SyncGPUTime;
};

struct IDXGIOutput;   // not offered; only passed as null
struct IDXGIAdapter;  // not offered; only passed as null (default adapter)

// {aec22fb8-76f3-4639-9be0-28eb43a67a2e}
inline constexpr IID IID_IDXGIObject = {0xaec22fb8,
                                        0x76f3,
                                        0x4639,
                                        {0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a, 0x2e}};
// {3d3e0379-f9de-4d58-bb6c-18d62992f1a6}
inline constexpr IID IID_IDXGIDeviceSubObject = {0x3d3e0379,
                                                 0xf9de,
                                                 0x4d58,
                                                 {0xbb, 0x6c, 0x18, 0xd6, 0x29, 0x92, 0xf1, 0xa6}};
// {310d36a0-d2e7-4c0a-aa04-6a9d23b8886a}
inline constexpr IID IID_IDXGISwapChain = {0x310d36a0,
                                           0xd2e7,
                                           0x4c0a,
                                           {0xaa, 0x04, 0x6a, 0x9d, 0x23, 0xb8, 0x88, 0x6a}};

struct IDXGIObject : IUnknown {
  virtual HRESULT SetPrivateData(REFGUID name, UINT size, const void* data) = 0;     // 3
  virtual HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown* value) = 0;  // 4
  virtual HRESULT GetPrivateData(REFGUID name, UINT* size, void* data) = 0;          // 5
  virtual HRESULT GetParent(REFIID riid, void** parent) = 0;                         // 6
};

struct IDXGIDeviceSubObject : IDXGIObject {
  // Slot 7. With IID_ID3D11Device: the device the swap chain was made with.
  virtual HRESULT GetDevice(REFIID riid, void** device) = 0;
};

struct IDXGISwapChain : IDXGIDeviceSubObject {
  // Slot 8. Shows the back buffer (it is copied to the front buffer); the
  // back buffer keeps its content. One implementation serves every swap chain.
  virtual HRESULT Present(UINT sync_interval, UINT flags) = 0;
  // Slot 9. Back buffer 0 as ID3D11Texture2D (or ID3D11Resource/IUnknown).
  virtual HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) = 0;
  virtual HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput* target) = 0;    // 10
  virtual HRESULT GetFullscreenState(BOOL* fullscreen, IDXGIOutput** target) = 0;  // 11
  virtual HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC* desc) = 0;                         // 12
  // Slot 13. Width/height 0 keep the current size, format UNKNOWN keeps the
  // format. DXGI_ERROR_INVALID_CALL while a reference to the back buffer is
  // still held outside the swap chain (as on Windows).
  virtual HRESULT ResizeBuffers(UINT count,
                                UINT width,
                                UINT height,
                                DXGI_FORMAT format,
                                UINT flags) = 0;
  virtual HRESULT ResizeTarget(const DXGI_MODE_DESC* target) = 0;        // 14
  virtual HRESULT GetContainingOutput(IDXGIOutput** output) = 0;         // 15
  virtual HRESULT GetFrameStatistics(DXGI_FRAME_STATISTICS* stats) = 0;  // 16
  virtual HRESULT GetLastPresentCount(UINT* count) = 0;                  // 17
};
