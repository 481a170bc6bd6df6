#pragma once

// The COM run-time calls the stand-ins and their callers use: apartment
// initialisation per thread, in-process object creation by class id and the
// task allocator (memory handed across interfaces: mix formats, ids, blobs).
// Exported from libvesk_com.so with C linkage under their Windows names.

#include "platform/com/unknown.h"

// CoInitializeEx apartment models.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

extern "C" {

// First call on a thread: S_OK; again with the same model: S_FALSE (each
// successful call needs a CoUninitialize); another model: RPC_E_CHANGED_MODE.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// Creates an object of a known in-process class. The class's library is
// loaded on first use when it is not loaded yet (the audio endpoint
// enumerator lives in libvesk_coreaudio.so). CO_E_NOTINITIALIZED when the
// calling thread has not initialised COM and no thread of the process is in
// the multithreaded apartment; REGDB_E_CLASSNOTREG for an unknown class;
// CLASS_E_NOAGGREGATION when an outer object is given.
HRESULT CoCreateInstance(REFCLSID clsid,
                         IUnknown* outer,
                         DWORD context,
                         REFIID riid,
                         void** object);

void* CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(void* memory);

}  // extern "C"
