#pragma once

// Direct3D 11 as the software stand-in offers it: device and swap-chain
// creation on the Windows driver types, 2-D textures with CPU bytes behind
// them, staging textures, CopyResource, Map/Unmap and UpdateSubresource.
// Interfaces are in their Windows vtable order (see platform/com/unknown.h);
// methods marked "placeholder" only hold their slot (HRESULT ones answer
// E_NOTIMPL, the others do nothing). Implemented in libvesk_d3d11.so.
//
// Pixels of a texture are rows of Width × bytes-per-pixel bytes, top row
// first; every format offered is 4 bytes per pixel.

#include "platform/com/unknown.h"
#include "platform/d3d11/dxgi.h"

enum D3D_DRIVER_TYPE : UINT {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

enum D3D_FEATURE_LEVEL : UINT {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_9_2 = 0x9200,
  D3D_FEATURE_LEVEL_9_3 = 0x9300,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

inline constexpr UINT D3D11_SDK_VERSION = 7;

enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

inline constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr UINT D3D11_RESOURCE_MISC_TEXTURECUBE = 0x4;

enum D3D11_MAP : UINT {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

enum D3D11_RESOURCE_DIMENSION : UINT {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};

struct D3D11_BOX {
  UINT left, top, front, right, bottom, back;
};

// {1841e5c8-16b0-489b-bcc8-44cfb0d5deae}
inline constexpr IID IID_ID3D11DeviceChild = {0x1841e5c8,
                                              0x16b0,
                                              0x489b,
                                              {0xbc, 0xc8, 0x44, 0xcf, 0xb0, 0xd5, 0xde, 0xae}};
// {dc8e63f3-d12b-4952-b47b-5e45026a862d}
inline constexpr IID IID_ID3D11Resource = {0xdc8e63f3,
                                           0xd12b,
                                           0x4952,
                                           {0xb4, 0x7b, 0x5e, 0x45, 0x02, 0x6a, 0x86, 0x2d}};
// {6f15aaf2-d208-4e89-9ab4-489535d34f9c}
inline constexpr IID IID_ID3D11Texture2D = {0x6f15aaf2,
                                            0xd208,
                                            0x4e89,
                                            {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
// {db6f6ddb-ac77-4e88-8253-819df9bbf140}
inline constexpr IID IID_ID3D11Device = {0xdb6f6ddb,
                                         0xac77,
                                         0x4e88,
                                         {0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40}};
// {c0bfa96c-e089-44fb-8eaf-26f8796190da}
inline constexpr IID IID_ID3D11DeviceContext = {0xc0bfa96c,
                                                0xe089,
                                                0x44fb,
                                                {0x8e, 0xaf, 0x26, 0xf8, 0x79, 0x61, 0x90, 0xda}};

struct ID3D11Device;

struct ID3D11DeviceChild : IUnknown {
  virtual void GetDevice(ID3D11Device** device) = 0;                                 // 3
  virtual HRESULT GetPrivateData(REFGUID name, UINT* size, void* data) = 0;          // 4
  virtual HRESULT SetPrivateData(REFGUID name, UINT size, const void* data) = 0;     // 5
  virtual HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown* value) = 0;  // 6
};

struct ID3D11Resource : ID3D11DeviceChild {
  virtual void GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;  // 7
  virtual void SetEvictionPriority(UINT priority) = 0;            // 8
  virtual UINT GetEvictionPriority() = 0;                         // 9
};

struct ID3D11Texture2D : ID3D11Resource {
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;  // 10
};

struct ID3D11DeviceContext;

struct ID3D11Device : IUnknown {
  virtual HRESULT CreateBuffer() = 0;     // 3 placeholder
  virtual HRESULT CreateTexture1D() = 0;  // 4 placeholder
  // Slot 5. One mip level, array size 1, formats 24, 28, 87, 88. A staging
  // texture must have no bind flags, CPU access and one sample.
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* initial_data,
                                  ID3D11Texture2D** texture) = 0;
  virtual HRESULT CreateTexture3D() = 0;                                          // 6 placeholder
  virtual HRESULT CreateShaderResourceView() = 0;                                 // 7 placeholder
  virtual HRESULT CreateUnorderedAccessView() = 0;                                // 8 placeholder
  virtual HRESULT CreateRenderTargetView() = 0;                                   // 9 placeholder
  virtual HRESULT CreateDepthStencilView() = 0;                                   // 10 placeholder
  virtual HRESULT CreateInputLayout() = 0;                                        // 11 placeholder
  virtual HRESULT CreateVertexShader() = 0;                                       // 12 placeholder
  virtual HRESULT CreateGeometryShader() = 0;                                     // 13 placeholder
  virtual HRESULT CreateGeometryShaderWithStreamOutput() = 0;                     // 14 placeholder
  virtual HRESULT CreatePixelShader() = 0;                                        // 15 placeholder
  virtual HRESULT CreateHullShader() = 0;                                         // 16 placeholder
  virtual HRESULT CreateDomainShader() = 0;                                       // 17 placeholder
  virtual HRESULT CreateComputeShader() = 0;                                      // 18 placeholder
  virtual HRESULT CreateClassLinkage() = 0;                                       // 19 placeholder
  virtual HRESULT CreateBlendState() = 0;                                         // 20 placeholder
  virtual HRESULT CreateDepthStencilState() = 0;                                  // 21 placeholder
  virtual HRESULT CreateRasterizerState() = 0;                                    // 22 placeholder
  virtual HRESULT CreateSamplerState() = 0;                                       // 23 placeholder
  virtual HRESULT CreateQuery() = 0;                                              // 24 placeholder
  virtual HRESULT CreatePredicate() = 0;                                          // 25 placeholder
  virtual HRESULT CreateCounter() = 0;                                            // 26 placeholder
  virtual HRESULT CreateDeferredContext() = 0;                                    // 27 placeholder
  virtual HRESULT OpenSharedResource() = 0;                                       // 28 placeholder
  virtual HRESULT CheckFormatSupport() = 0;                                       // 29 placeholder
  virtual HRESULT CheckMultisampleQualityLevels() = 0;                            // 30 placeholder
  virtual void CheckCounterInfo() = 0;                                            // 31 placeholder
  virtual HRESULT CheckCounter() = 0;                                             // 32 placeholder
  virtual HRESULT CheckFeatureSupport() = 0;                                      // 33 placeholder
  virtual HRESULT GetPrivateData(REFGUID name, UINT* size, void* data) = 0;       // 34
  virtual HRESULT SetPrivateData(REFGUID name, UINT size, const void* data) = 0;  // 35
  virtual HRESULT SetPrivateDataInterface(REFGUID name, const IUnknown* value) = 0;  // 36
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;                                   // 37
  virtual UINT GetCreationFlags() = 0;                                               // 38
  virtual HRESULT GetDeviceRemovedReason() = 0;                                      // 39
  // Slot 40. The immediate context, with a reference added.
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
  virtual HRESULT SetExceptionMode(UINT flags) = 0;  // 41
  virtual UINT GetExceptionMode() = 0;               // 42
};

struct ID3D11DeviceContext : ID3D11DeviceChild {
  virtual void VSSetConstantBuffers() = 0;  // 7 placeholder
  virtual void PSSetShaderResources() = 0;  // 8 placeholder
  virtual void PSSetShader() = 0;           // 9 placeholder
  virtual void PSSetSamplers() = 0;         // 10 placeholder
  virtual void VSSetShader() = 0;           // 11 placeholder
  virtual void DrawIndexed() = 0;           // 12 placeholder
  virtual void Draw() = 0;                  // 13 placeholder
  // Slot 14. Staging textures with CPU access only; subresource 0.
  virtual HRESULT Map(ID3D11Resource* resource,
                      UINT subresource,
                      D3D11_MAP type,
                      UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;  // 15
  virtual void PSSetConstantBuffers() = 0;                             // 16 placeholder
  virtual void IASetInputLayout() = 0;                                 // 17 placeholder
  virtual void IASetVertexBuffers() = 0;                               // 18 placeholder
  virtual void IASetIndexBuffer() = 0;                                 // 19 placeholder
  virtual void DrawIndexedInstanced() = 0;                             // 20 placeholder
  virtual void DrawInstanced() = 0;                                    // 21 placeholder
  virtual void GSSetConstantBuffers() = 0;                             // 22 placeholder
  virtual void GSSetShader() = 0;                                      // 23 placeholder
  virtual void IASetPrimitiveTopology() = 0;                           // 24 placeholder
  virtual void VSSetShaderResources() = 0;                             // 25 placeholder
  virtual void VSSetSamplers() = 0;                                    // 26 placeholder
  virtual void Begin() = 0;                                            // 27 placeholder
  virtual void End() = 0;                                              // 28 placeholder
  virtual HRESULT GetData() = 0;                                       // 29 placeholder
  virtual void SetPredication() = 0;                                   // 30 placeholder
  virtual void GSSetShaderResources() = 0;                             // 31 placeholder
  virtual void GSSetSamplers() = 0;                                    // 32 placeholder
  virtual void OMSetRenderTargets() = 0;                               // 33 placeholder
  virtual void OMSetRenderTargetsAndUnorderedAccessViews() = 0;        // 34 placeholder
  virtual void OMSetBlendState() = 0;                                  // 35 placeholder
  virtual void OMSetDepthStencilState() = 0;                           // 36 placeholder
  virtual void SOSetTargets() = 0;                                     // 37 placeholder
  virtual void DrawAuto() = 0;                                         // 38 placeholder
  virtual void DrawIndexedInstancedIndirect() = 0;                     // 39 placeholder
  virtual void DrawInstancedIndirect() = 0;                            // 40 placeholder
  virtual void Dispatch() = 0;                                         // 41 placeholder
  virtual void DispatchIndirect() = 0;                                 // 42 placeholder
  virtual void RSSetState() = 0;                                       // 43 placeholder
  virtual void RSSetViewports() = 0;                                   // 44 placeholder
  virtual void RSSetScissorRects() = 0;                                // 45 placeholder
  virtual void CopySubresourceRegion() = 0;                            // 46 placeholder
  // Slot 47. Copies the whole texture when both have the same size, format
  // and sample count; otherwise does nothing (no error, as on Windows).
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
  // Slot 48. Writes CPU bytes into a texture that is not immutable (how the
  // test games draw). A null box means the whole texture.
  virtual void UpdateSubresource(ID3D11Resource* destination,
                                 UINT subresource,
                                 const D3D11_BOX* box,
                                 const void* data,
                                 UINT row_pitch,
                                 UINT depth_pitch) = 0;
};

extern "C" {

// Creates a device and its immediate context, and a swap chain on `desc`.
// Adapter must be null (default adapter); software module must be null
// except for D3D_DRIVER_TYPE_SOFTWARE, which needs one (E_INVALIDARG
// otherwise, as on Windows). The buffer width or height 0 takes the default
// window size (VeskD3D11SetDefaultBufferSize). Any out pointer may be null.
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
                                      ID3D11DeviceContext** context);

HRESULT D3D11CreateDevice(IDXGIAdapter* adapter,
                          D3D_DRIVER_TYPE driver_type,
                          void* software_module,
                          UINT flags,
                          const D3D_FEATURE_LEVEL* feature_levels,
                          UINT levels,
                          UINT sdk_version,
                          ID3D11Device** device,
                          D3D_FEATURE_LEVEL* feature_level,
                          ID3D11DeviceContext** context);

}  // extern "C"
