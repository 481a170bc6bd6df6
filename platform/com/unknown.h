#pragma once

// COM basics for the in-process stand-ins of the graphics and audio
// interfaces: the extra Windows-shaped scalar types the interfaces use, the
// HRESULT values they answer, interface ids and IUnknown.
//
// Interfaces are plain structs with only pure virtual methods, declared in
// their Windows order and without a virtual destructor, so that with the
// Itanium C++ ABI a method's vtable slot is the same index as on Windows
// (IUnknown takes slots 0 to 2). Code that patches a method through its slot
// (the capture hooks) relies on this.

#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"

#ifndef VESK_COM_TYPES_DEFINED
#define VESK_COM_TYPES_DEFINED 1

using ULONG = uint32_t;
using INT = int32_t;
using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT64 = int64_t;
using LONGLONG = int64_t;
using FLOAT = float;
using SIZE_T = size_t;
using VARTYPE = uint16_t;
// Wide text is UTF-16 throughout the project.
using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
// 100-nanosecond units.
using REFERENCE_TIME = int64_t;

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCGUID = const GUID*;

#endif  // VESK_COM_TYPES_DEFINED

// Opaque handles, shaped like the window layer's (same types, so both headers
// can be included together).
struct HWND__;
using HWND = HWND__*;
using HANDLE = void*;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

#ifndef VESK_COM_HRESULTS_DEFINED
#define VESK_COM_HRESULTS_DEFINED 1
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_ABORT ((HRESULT)0x80004004u)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_ACCESSDENIED ((HRESULT)0x80070005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#endif  // VESK_COM_HRESULTS_DEFINED

inline constexpr bool IsEqualGUID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
    return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i])
      return false;
  }
  return true;
}
inline constexpr bool IsEqualIID(const IID& a, const IID& b) {
  return IsEqualGUID(a, b);
}
inline constexpr bool IsEqualCLSID(const CLSID& a, const CLSID& b) {
  return IsEqualGUID(a, b);
}

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000,
                                     0x0000,
                                     0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;  // slot 0
  virtual ULONG AddRef() = 0;                                      // slot 1
  virtual ULONG Release() = 0;                                     // slot 2
};
