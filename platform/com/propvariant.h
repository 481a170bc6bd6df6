#pragma once

// Property values and keys as the audio endpoints' property stores hand them
// out. Only the variant types the stand-ins produce are named.

#include <cstring>

#include "platform/com/combase.h"
#include "platform/com/unknown.h"

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_BLOB = 65;

inline constexpr DWORD STGM_READ = 0x0;

struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    ULONG ulVal;
    LPWSTR pwszVal;
    BLOB blob;
    uint64_t reserved_[2];
  };
};

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;

inline void PropVariantInit(PROPVARIANT* value) {
  std::memset(value, 0, sizeof(*value));
}

extern "C" {
// Frees what the value owns (task-allocator memory of a text or blob) and
// leaves it VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* value);
}
