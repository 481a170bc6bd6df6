#pragma once

// The swap chain a test game or benchmark presents through: a hardware
// device of the stand-in library with one R10G10B10A2 back buffer of the
// given size, on a window handle that is never looked at.

#include "platform/d3d11/d3d11.h"

namespace vesk::capture {

inline bool CreateTestSwapChain(UINT width,
                                UINT height,
                                IDXGISwapChain** swap_chain,
                                ID3D11Device** device,
                                ID3D11DeviceContext** context) {
  DXGI_SWAP_CHAIN_DESC desc = {};
  desc.BufferDesc.Width = width;
  desc.BufferDesc.Height = height;
  desc.BufferDesc.Format = DXGI_FORMAT_R10G10B10A2_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 1;
  desc.OutputWindow = reinterpret_cast<HWND>(0x10);
  desc.Windowed = TRUE;
  return SUCCEEDED(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0,
                                                 nullptr, 0, D3D11_SDK_VERSION, &desc, swap_chain,
                                                 device, nullptr, context));
}

}  // namespace vesk::capture
