#pragma once

// Direct3D 9 as the software stand-in offers it: Direct3DCreate9, devices of
// the Windows device types (one device class serves all of them, so every
// device shares one EndScene), back buffers in the presentation parameters'
// format and size, render targets, offscreen plain surfaces, StretchRect,
// GetRenderTargetData, LockRect, Clear/ColorFill and Reset.
// Interfaces are in their Windows vtable order (IDirect3DDevice9::EndScene
// is slot 42, see platform/com/unknown.h); methods marked "placeholder" only
// hold their slot and answer E_NOTIMPL (or nothing). libvesk_d3d9.so.
//
// Pixels of a surface are rows, top row first: X8R8G8B8/A8R8G8B8 as 4 bytes
// B, G, R, X/A; R5G6B5, X1R5G5B5, A1R5G5B5 as one little-endian 16-bit word.

#include "platform/com/unknown.h"

#ifndef VESK_WIN_RECT_DEFINED
#define VESK_WIN_RECT_DEFINED 1
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct POINT {
  LONG x;
  LONG y;
};
#endif  // VESK_WIN_RECT_DEFINED

inline constexpr UINT D3D_SDK_VERSION = 32;
inline constexpr UINT D3DADAPTER_DEFAULT = 0;

enum D3DFORMAT : UINT {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_A8R8G8B8 = 21,
  D3DFMT_X8R8G8B8 = 22,
  D3DFMT_R5G6B5 = 23,
  D3DFMT_X1R5G5B5 = 24,
  D3DFMT_A1R5G5B5 = 25,
};

enum D3DDEVTYPE : UINT {
  D3DDEVTYPE_HAL = 1,
  D3DDEVTYPE_REF = 2,
  D3DDEVTYPE_SW = 3,
  D3DDEVTYPE_NULLREF = 4,
};

enum D3DMULTISAMPLE_TYPE : UINT {
  D3DMULTISAMPLE_NONE = 0,
  D3DMULTISAMPLE_NONMASKABLE = 1,
  D3DMULTISAMPLE_2_SAMPLES = 2,
  D3DMULTISAMPLE_4_SAMPLES = 4,
  D3DMULTISAMPLE_8_SAMPLES = 8,
  D3DMULTISAMPLE_16_SAMPLES = 16,
};

enum D3DSWAPEFFECT : UINT {
  D3DSWAPEFFECT_DISCARD = 1,
  D3DSWAPEFFECT_FLIP = 2,
  D3DSWAPEFFECT_COPY = 3,
};

enum D3DPOOL : UINT {
  D3DPOOL_DEFAULT = 0,
  D3DPOOL_MANAGED = 1,
  D3DPOOL_SYSTEMMEM = 2,
  D3DPOOL_SCRATCH = 3,
};

enum D3DRESOURCETYPE : UINT { D3DRTYPE_SURFACE = 1 };

enum D3DBACKBUFFER_TYPE : UINT { D3DBACKBUFFER_TYPE_MONO = 0 };

enum D3DTEXTUREFILTERTYPE : UINT {
  D3DTEXF_NONE = 0,
  D3DTEXF_POINT = 1,
  D3DTEXF_LINEAR = 2,
};

inline constexpr DWORD D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
inline constexpr DWORD D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
inline constexpr DWORD D3DCREATE_MIXED_VERTEXPROCESSING = 0x80;

inline constexpr DWORD D3DUSAGE_RENDERTARGET = 0x1;
inline constexpr DWORD D3DPRESENTFLAG_LOCKABLE_BACKBUFFER = 0x1;

inline constexpr DWORD D3DLOCK_READONLY = 0x10;
inline constexpr DWORD D3DLOCK_DISCARD = 0x2000;
inline constexpr DWORD D3DLOCK_NO_DIRTY_UPDATE = 0x8000;

inline constexpr DWORD D3DCLEAR_TARGET = 0x1;

using D3DCOLOR = DWORD;  // 0xAARRGGBB

#define D3DERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017Cu)
#define D3DERR_WASSTILLDRAWING ((HRESULT)0x8876021Cu)
#define D3DERR_DEVICELOST ((HRESULT)0x88760868u)
#define D3DERR_DEVICENOTRESET ((HRESULT)0x88760869u)
#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086Au)
#define D3DERR_INVALIDCALL ((HRESULT)0x8876086Cu)

struct D3DPRESENT_PARAMETERS {
  UINT BackBufferWidth;
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
};

struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
};

struct D3DLOCKED_RECT {
  INT Pitch;
  void* pBits;
};

struct D3DRECT {
  LONG x1;
  LONG y1;
  LONG x2;
  LONG y2;
};

struct D3DDEVICE_CREATION_PARAMETERS {
  UINT AdapterOrdinal;
  D3DDEVTYPE DeviceType;
  HWND hFocusWindow;
  DWORD BehaviorFlags;
};

// {81BDCBCA-64D4-426d-AE8D-AD0147F4275C}
inline constexpr IID IID_IDirect3D9 = {0x81bdcbca,
                                       0x64d4,
                                       0x426d,
                                       {0xae, 0x8d, 0xad, 0x01, 0x47, 0xf4, 0x27, 0x5c}};
// {D0223B96-BF7A-43fd-92BD-A43B0D82B9EB}
inline constexpr IID IID_IDirect3DDevice9 = {0xd0223b96,
                                             0xbf7a,
                                             0x43fd,
                                             {0x92, 0xbd, 0xa4, 0x3b, 0x0d, 0x82, 0xb9, 0xeb}};
// {05EEC05D-8F7D-4362-B999-D1BAF357C704}
inline constexpr IID IID_IDirect3DResource9 = {0x05eec05d,
                                               0x8f7d,
                                               0x4362,
                                               {0xb9, 0x99, 0xd1, 0xba, 0xf3, 0x57, 0xc7, 0x04}};
// {0CFBAF3A-9FF6-429a-99B3-A2796AF8B89B}
inline constexpr IID IID_IDirect3DSurface9 = {0x0cfbaf3a,
                                              0x9ff6,
                                              0x429a,
                                              {0x99, 0xb3, 0xa2, 0x79, 0x6a, 0xf8, 0xb8, 0x9b}};

struct IDirect3DDevice9;
struct IDirect3DSurface9;

struct IDirect3D9 : IUnknown {
  virtual HRESULT RegisterSoftwareDevice(void* initialize_function) = 0;  // 3
  virtual UINT GetAdapterCount() = 0;                                     // 4
  virtual HRESULT GetAdapterIdentifier() = 0;                             // 5 placeholder
  virtual UINT GetAdapterModeCount() = 0;                                 // 6 placeholder (0)
  virtual HRESULT EnumAdapterModes() = 0;                                 // 7 placeholder
  virtual HRESULT GetAdapterDisplayMode() = 0;                            // 8 placeholder
  virtual HRESULT CheckDeviceType() = 0;                                  // 9 placeholder
  virtual HRESULT CheckDeviceFormat() = 0;                                // 10 placeholder
  virtual HRESULT CheckDeviceMultiSampleType() = 0;                       // 11 placeholder
  virtual HRESULT CheckDepthStencilMatch() = 0;                           // 12 placeholder
  virtual HRESULT CheckDeviceFormatConversion() = 0;                      // 13 placeholder
  virtual HRESULT GetDeviceCaps() = 0;                                    // 14 placeholder
  virtual void* GetAdapterMonitor(UINT adapter) = 0;                      // 15 (null)
  // Slot 16. HAL, REF and NULLREF devices; SW needs a registered software
  // device (D3DERR_INVALIDCALL). Back-buffer width or height 0 takes the
  // default window size, format UNKNOWN the display format
  // (VeskD3D9SetDisplayDefaults), count 0 means 1.
  virtual HRESULT CreateDevice(UINT adapter,
                               D3DDEVTYPE type,
                               HWND focus_window,
                               DWORD behavior_flags,
                               D3DPRESENT_PARAMETERS* params,
                               IDirect3DDevice9** device) = 0;
};

struct IDirect3DDevice9 : IUnknown {
  virtual HRESULT TestCooperativeLevel() = 0;                                   // 3
  virtual UINT GetAvailableTextureMem() = 0;                                    // 4
  virtual HRESULT EvictManagedResources() = 0;                                  // 5
  virtual HRESULT GetDirect3D(IDirect3D9** direct3d) = 0;                       // 6
  virtual HRESULT GetDeviceCaps() = 0;                                          // 7 placeholder
  virtual HRESULT GetDisplayMode() = 0;                                         // 8 placeholder
  virtual HRESULT GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* p) = 0;  // 9
  virtual HRESULT SetCursorProperties() = 0;                                    // 10 placeholder
  virtual void SetCursorPosition() = 0;                                         // 11 placeholder
  virtual BOOL ShowCursor(BOOL show) = 0;                                       // 12
  virtual HRESULT CreateAdditionalSwapChain() = 0;                              // 13 placeholder
  virtual HRESULT GetSwapChain() = 0;                                           // 14 placeholder
  virtual UINT GetNumberOfSwapChains() = 0;                                     // 15
  // Slot 16. New back buffers from `params` (same rules as CreateDevice).
  virtual HRESULT Reset(D3DPRESENT_PARAMETERS* params) = 0;
  // Slot 17. Whole back buffer only (rectangles and region must be null).
  virtual HRESULT Present(const RECT* source,
                          const RECT* dest,
                          HWND override_window,
                          const void* dirty_region) = 0;
  // Slot 18. Swap chain 0; back buffer index below the back-buffer count.
  virtual HRESULT GetBackBuffer(UINT swap_chain,
                                UINT index,
                                D3DBACKBUFFER_TYPE type,
                                IDirect3DSurface9** surface) = 0;
  virtual HRESULT GetRasterStatus() = 0;      // 19 placeholder
  virtual void SetDialogBoxMode() = 0;        // 20 placeholder
  virtual void SetGammaRamp() = 0;            // 21 placeholder
  virtual void GetGammaRamp() = 0;            // 22 placeholder
  virtual HRESULT CreateTexture() = 0;        // 23 placeholder
  virtual HRESULT CreateVolumeTexture() = 0;  // 24 placeholder
  virtual HRESULT CreateCubeTexture() = 0;    // 25 placeholder
  virtual HRESULT CreateVertexBuffer() = 0;   // 26 placeholder
  virtual HRESULT CreateIndexBuffer() = 0;    // 27 placeholder
  // Slot 28. A render target in the default pool; `shared` must be null.
  virtual HRESULT CreateRenderTarget(UINT width,
                                     UINT height,
                                     D3DFORMAT format,
                                     D3DMULTISAMPLE_TYPE multisample,
                                     DWORD quality,
                                     BOOL lockable,
                                     IDirect3DSurface9** surface,
                                     HANDLE* shared) = 0;
  virtual HRESULT CreateDepthStencilSurface() = 0;  // 29 placeholder
  // Slot 30. System-memory source into a default-pool destination, same
  // format; null rectangle/point mean the whole source at 0,0.
  virtual HRESULT UpdateSurface(IDirect3DSurface9* source,
                                const RECT* source_rect,
                                IDirect3DSurface9* dest,
                                const POINT* dest_point) = 0;
  virtual HRESULT UpdateTexture() = 0;  // 31 placeholder
  // Slot 32. Render target (not multisampled) into a system-memory surface of
  // the same format and size.
  virtual HRESULT GetRenderTargetData(IDirect3DSurface9* render_target,
                                      IDirect3DSurface9* dest) = 0;
  // Slot 33. The front buffer (what the last Present showed) into a
  // system-memory surface of the same size and format.
  virtual HRESULT GetFrontBufferData(UINT swap_chain, IDirect3DSurface9* dest) = 0;
  // Slot 34. Default-pool surfaces of the same format; scales by nearest
  // pixel; resolves a multisampled source.
  virtual HRESULT StretchRect(IDirect3DSurface9* source,
                              const RECT* source_rect,
                              IDirect3DSurface9* dest,
                              const RECT* dest_rect,
                              D3DTEXTUREFILTERTYPE filter) = 0;
  // Slot 35. Fills a default-pool surface (or a rectangle of it).
  virtual HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) = 0;
  // Slot 36. Pools DEFAULT, SYSTEMMEM or SCRATCH; `shared` must be null.
  virtual HRESULT CreateOffscreenPlainSurface(UINT width,
                                              UINT height,
                                              D3DFORMAT format,
                                              D3DPOOL pool,
                                              IDirect3DSurface9** surface,
                                              HANDLE* shared) = 0;
  virtual HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* surface) = 0;   // 37
  virtual HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** surface) = 0;  // 38
  virtual HRESULT SetDepthStencilSurface() = 0;                                   // 39 placeholder
  virtual HRESULT GetDepthStencilSurface() = 0;                                   // 40 placeholder
  // Slot 41. D3DERR_INVALIDCALL inside a scene.
  virtual HRESULT BeginScene() = 0;
  // Slot 42. D3DERR_INVALIDCALL outside a scene. One implementation serves
  // every device of the process.
  virtual HRESULT EndScene() = 0;
  // Slot 43. Only D3DCLEAR_TARGET is drawn (on the current render target);
  // the rectangles are clipped to it.
  virtual HRESULT Clear(DWORD count,
                        const D3DRECT* rects,
                        DWORD flags,
                        D3DCOLOR color,
                        float z,
                        DWORD stencil) = 0;
};

struct IDirect3DResource9 : IUnknown {
  virtual HRESULT GetDevice(IDirect3DDevice9** device) = 0;  // 3
  virtual HRESULT SetPrivateData(REFGUID name, const void* data, DWORD size, DWORD flags) = 0;
  virtual HRESULT GetPrivateData(REFGUID name, void* data, DWORD* size) = 0;  // 5
  virtual HRESULT FreePrivateData(REFGUID name) = 0;                          // 6
  virtual DWORD SetPriority(DWORD priority) = 0;                              // 7
  virtual DWORD GetPriority() = 0;                                            // 8
  virtual void PreLoad() = 0;                                                 // 9
  virtual D3DRESOURCETYPE GetType() = 0;                                      // 10
};

struct IDirect3DSurface9 : IDirect3DResource9 {
  virtual HRESULT GetContainer(REFIID riid, void** container) = 0;  // 11
  virtual HRESULT GetDesc(D3DSURFACE_DESC* desc) = 0;               // 12
  // Slot 13. System-memory and scratch surfaces, lockable render targets and
  // lockable back buffers; not multisampled ones; not twice.
  virtual HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
  virtual HRESULT UnlockRect() = 0;         // 14
  virtual HRESULT GetDC(void** dc) = 0;     // 15 placeholder
  virtual HRESULT ReleaseDC(void* dc) = 0;  // 16 placeholder
};

extern "C" {
// Null for an SDK version other than D3D_SDK_VERSION.
IDirect3D9* Direct3DCreate9(UINT sdk_version);
}
