#pragma once

// Fixed-width Windows-shaped types used by shared-memory layouts, wire formats
// and the stand-in interfaces. They live in the global namespace like their
// Windows originals. The guard macro lets another header that needs the same
// names check for them instead of defining its own.

#include <cstdint>

#ifndef VESK_WIN_TYPES_DEFINED
#define VESK_WIN_TYPES_DEFINED 1

using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using HRESULT = int32_t;
using BOOL = int32_t;
using WORD = uint16_t;
using BYTE = uint8_t;

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005u)
#endif
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

#endif  // VESK_WIN_TYPES_DEFINED
