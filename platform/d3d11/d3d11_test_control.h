#pragma once

// Test switches and probes of libvesk_d3d11.so (C linkage, so a program
// that only dlopens the library can find them with dlsym).
//
// The failure switches can also be set for a whole process through the
// environment variable VESK_D3D11_FAIL, read when the library is loaded: a
// comma-separated list of "<call>=<hresult>[@<count>]", hresult in hex or
// decimal, count = the number of calls that fail (default: every call).
// Calls: "hardware", "reference", "null", "software", "warp" (device
// creation on that driver type), "getbuffer", "getdevice",
// "createtexture2d", "map", "present", "resizebuffers".
// Example: VESK_D3D11_FAIL=hardware=0x887A0004,map=0x887A0005@3
// VESK_D3D11_MAP_ALIGNMENT=<bytes> sets the row alignment of mapped textures.

#include "platform/d3d11/d3d11.h"

enum VeskD3D11Call : int32_t {
  kVeskD3D11GetBuffer = 0,
  kVeskD3D11GetDevice = 1,
  kVeskD3D11CreateTexture2D = 2,
  kVeskD3D11Map = 3,
  kVeskD3D11Present = 4,
  kVeskD3D11ResizeBuffers = 5,
};

extern "C" {
// Device creation on `type` answers `hr` for the next `count` tries
// (count < 0: always; 0: switched off).
void VeskD3D11FailDriverType(D3D_DRIVER_TYPE type, HRESULT hr, int32_t count);
// The next `count` calls of `call` answer `hr` (Map: no mapping is made;
// GetBuffer/GetDevice: the out pointer is set to null).
void VeskD3D11FailCall(int32_t call, HRESULT hr, int32_t count);
// Row pitch of mapped staging textures is rounded up to this many bytes
// (a power of two; 0 or 1: tightly packed rows, the start value).
void VeskD3D11SetMapRowAlignment(UINT alignment);
// Size taken by a swap chain whose description gives width or height 0
// (start value 100 × 100, the size of a small hidden window).
void VeskD3D11SetDefaultBufferSize(UINT width, UINT height);
// Clears every switch and setting of this library back to its start value.
void VeskD3D11ResetTestControls();

// Presents shown by all swap chains of the process (failed and test-only
// presents are not counted).
uint64_t VeskD3D11PresentCount();
// Copies the front buffer of `swap_chain` (what its last Present showed),
// rows tightly packed, into `out` (at most `size` bytes). Returns the bytes
// the front buffer holds (0 before the first Present).
uint64_t VeskD3D11CopyFrontBuffer(IDXGISwapChain* swap_chain, void* out, uint64_t size);
// Live objects of this library (devices, contexts, swap chains, textures),
// for leak tests.
int64_t VeskD3D11LiveObjects();
}
