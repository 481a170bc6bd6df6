#pragma once

// Test switches and probes of libvesk_d3d9.so (C linkage, for dlsym too).
//
// The failure switches can also be set for a whole process through the
// environment variable VESK_D3D9_FAIL, read when the library is loaded: a
// comma-separated list of "<call>=<hresult>[@<count>]" (hresult hex or
// decimal; count = the number of calls that fail, default every call).
// Calls: "direct3dcreate9" (any hresult: Direct3DCreate9 answers null),
// "hal", "ref", "nullref" (device creation on that type), "getbackbuffer",
// "createrendertarget", "stretchrect", "createoffscreenplainsurface",
// "getrendertargetdata", "lockrect", "endscene", "present", "reset".
// Example: VESK_D3D9_FAIL=hal=0x8876086A,lockrect=0x8876086C@2
// VESK_D3D9_PITCH_ALIGNMENT=<bytes> sets the row alignment of locked
// system-memory surfaces.

#include "platform/d3d9/d3d9.h"

enum VeskD3D9Call : int32_t {
  kVeskD3D9Direct3DCreate9 = 0,
  kVeskD3D9GetBackBuffer = 1,
  kVeskD3D9CreateRenderTarget = 2,
  kVeskD3D9StretchRect = 3,
  kVeskD3D9CreateOffscreenPlainSurface = 4,
  kVeskD3D9GetRenderTargetData = 5,
  kVeskD3D9LockRect = 6,
  kVeskD3D9EndScene = 7,
  kVeskD3D9Present = 8,
  kVeskD3D9Reset = 9,
};

extern "C" {
// Device creation on `type` answers `hr` for the next `count` tries
// (count < 0: always; 0: switched off).
void VeskD3D9FailDeviceType(D3DDEVTYPE type, HRESULT hr, int32_t count);
// The next `count` calls of `call` answer `hr` (out pointers set to null;
// a failed LockRect locks nothing).
void VeskD3D9FailCall(int32_t call, HRESULT hr, int32_t count);
// Rows of system-memory and scratch surfaces are padded to this many bytes
// (a power of two; 0 or 1: tightly packed, the start value).
void VeskD3D9SetPitchAlignment(UINT alignment);
// What width/height 0 and format UNKNOWN in the presentation parameters
// take (start values 640 × 480, D3DFMT_X8R8G8B8).
void VeskD3D9SetDisplayDefaults(UINT width, UINT height, D3DFORMAT format);
// Clears every switch and setting of this library back to its start value.
void VeskD3D9ResetTestControls();

// Successful EndScene and Present calls of all devices of the process.
uint64_t VeskD3D9EndSceneCount();
uint64_t VeskD3D9PresentCount();
// Live objects of this library (Direct3D objects, devices, surfaces).
int64_t VeskD3D9LiveObjects();
}
