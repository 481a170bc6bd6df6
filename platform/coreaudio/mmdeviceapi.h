#pragma once

// Audio endpoints as the Core Audio stand-in offers them: the device
// enumerator (a COM class, made with CoCreateInstance), endpoint
// collections, endpoints, their data flow and property stores. Interfaces in
// their Windows vtable order (see platform/com/unknown.h).
// Implemented in libvesk_coreaudio.so.

#include "platform/com/combase.h"
#include "platform/com/propvariant.h"
#include "platform/com/unknown.h"

enum EDataFlow : UINT {
  eRender = 0,
  eCapture = 1,
  eAll = 2,
};

enum ERole : UINT {
  eConsole = 0,
  eMultimedia = 1,
  eCommunications = 2,
};

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

#define E_NOTFOUND ((HRESULT)0x80070490u)

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xbcde0395,
    0xe52f,
    0x467c,
    {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
inline constexpr IID IID_IMMDeviceEnumerator = {0xa95664d2,
                                                0x9614,
                                                0x4f35,
                                                {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
// {0BD7A1BE-7A1A-44DB-8397-CC5392387B5E}
inline constexpr IID IID_IMMDeviceCollection = {0x0bd7a1be,
                                                0x7a1a,
                                                0x44db,
                                                {0x83, 0x97, 0xcc, 0x53, 0x92, 0x38, 0x7b, 0x5e}};
// {D666063F-1587-4E43-81F1-B948E807363F}
inline constexpr IID IID_IMMDevice = {0xd666063f,
                                      0x1587,
                                      0x4e43,
                                      {0x81, 0xf1, 0xb9, 0x48, 0xe8, 0x07, 0x36, 0x3f}};
// {1BE09788-6894-4089-8586-9A2A6C265AC5}
inline constexpr IID IID_IMMEndpoint = {0x1be09788,
                                        0x6894,
                                        0x4089,
                                        {0x85, 0x86, 0x9a, 0x2a, 0x6c, 0x26, 0x5a, 0xc5}};
// {886d8eeb-8cf2-4446-8d02-cdba1dbdcf99}
inline constexpr IID IID_IPropertyStore = {0x886d8eeb,
                                           0x8cf2,
                                           0x4446,
                                           {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};

// The endpoint's device format: a VT_BLOB holding a WAVEFORMATEX(TENSIBLE).
inline constexpr PROPERTYKEY PKEY_AudioEngine_DeviceFormat = {
    {0xf19f064d, 0x082c, 0x4e27, {0xbc, 0x73, 0x68, 0x82, 0xa1, 0xbb, 0x8e, 0x4c}},
    0};
// The endpoint's name: VT_LPWSTR.
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
    14};

struct IPropertyStore : IUnknown {
  virtual HRESULT GetCount(DWORD* count) = 0;                // 3
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;  // 4
  // Slot 5. An unknown key gives S_OK and VT_EMPTY (as on Windows).
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
  virtual HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT* value) = 0;  // 6
  virtual HRESULT Commit() = 0;                                                // 7
};

struct IMMDevice : IUnknown {
  // Slot 3. IID_IAudioClient gives a new audio client.
  virtual HRESULT Activate(REFIID riid, DWORD context, PROPVARIANT* params, void** object) = 0;
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;  // 4
  // Slot 5. The endpoint id in task-allocator memory (CoTaskMemFree).
  virtual HRESULT GetId(LPWSTR* id) = 0;
  virtual HRESULT GetState(DWORD* state) = 0;  // 6
};

// Reached through IMMDevice::QueryInterface(IID_IMMEndpoint).
struct IMMEndpoint : IUnknown {
  virtual HRESULT GetDataFlow(EDataFlow* flow) = 0;  // 3
};

struct IMMDeviceCollection : IUnknown {
  virtual HRESULT GetCount(UINT* count) = 0;                 // 3
  virtual HRESULT Item(UINT index, IMMDevice** device) = 0;  // 4
};

struct IMMNotificationClient;  // not offered

struct IMMDeviceEnumerator : IUnknown {
  // Slot 3. Endpoints of `flow` (eAll: both) whose state is in `state_mask`.
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow,
                                     DWORD state_mask,
                                     IMMDeviceCollection** devices) = 0;
  // Slot 4. E_NOTFOUND when no active endpoint of that flow exists.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;  // 5
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};
