#pragma once

// Audio clients of the Core Audio stand-in: shared-mode streams on a
// software endpoint whose engine consumes the queued frames at the mix rate
// (on a real-time clock, or on a test clock, see coreaudio_test_control.h)
// and records the bytes it is given. Interfaces in their Windows vtable order
// (IAudioClient: IsFormatSupported 7, Stop 11, GetService 14;
// IAudioRenderClient: GetBuffer 3, ReleaseBuffer 4). libvesk_coreaudio.so.

#include "platform/com/unknown.h"
#include "platform/coreaudio/mmdeviceapi.h"
#include "platform/coreaudio/mmreg.h"

enum AUDCLNT_SHAREMODE : UINT {
  AUDCLNT_SHAREMODE_SHARED = 0,
  AUDCLNT_SHAREMODE_EXCLUSIVE = 1,
};

inline constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

inline constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

#define AUDCLNT_E_NOT_INITIALIZED ((HRESULT)0x88890001u)
#define AUDCLNT_E_ALREADY_INITIALIZED ((HRESULT)0x88890002u)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE ((HRESULT)0x88890003u)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004u)
#define AUDCLNT_E_NOT_STOPPED ((HRESULT)0x88890005u)
#define AUDCLNT_E_BUFFER_TOO_LARGE ((HRESULT)0x88890006u)
#define AUDCLNT_E_OUT_OF_ORDER ((HRESULT)0x88890007u)
#define AUDCLNT_E_UNSUPPORTED_FORMAT ((HRESULT)0x88890008u)
#define AUDCLNT_E_INVALID_SIZE ((HRESULT)0x88890009u)
#define AUDCLNT_E_BUFFER_OPERATION_PENDING ((HRESULT)0x8889000Bu)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED ((HRESULT)0x88890011u)
#define AUDCLNT_E_BUFFER_SIZE_ERROR ((HRESULT)0x88890016u)
#define AUDCLNT_E_BUFFER_ERROR ((HRESULT)0x88890018u)
#define AUDCLNT_S_BUFFER_EMPTY ((HRESULT)0x08890001)

// {1CB9AD4C-DBFA-4c32-B178-C2F568A703B2}
inline constexpr IID IID_IAudioClient = {0x1cb9ad4c,
                                         0xdbfa,
                                         0x4c32,
                                         {0xb1, 0x78, 0xc2, 0xf5, 0x68, 0xa7, 0x03, 0xb2}};
// {F294ACFC-3146-4483-A7BF-ADDCA7C260E2}
inline constexpr IID IID_IAudioRenderClient = {0xf294acfc,
                                               0x3146,
                                               0x4483,
                                               {0xa7, 0xbf, 0xad, 0xdc, 0xa7, 0xc2, 0x60, 0xe2}};

struct IAudioClient : IUnknown {
  // Slot 3. Shared mode takes PCM (16, 24, 32 bits) or 32-bit float at the
  // mix format's rate and channel count (any rate/channels with
  // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM); the buffer holds `buffer_duration`
  // (100-ns units), at least one device period.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode,
                             DWORD stream_flags,
                             REFERENCE_TIME buffer_duration,
                             REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format,
                             LPCGUID session) = 0;
  virtual HRESULT GetBufferSize(UINT32* frames) = 0;              // 4
  virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;  // 5
  // Slot 6. Frames queued and not yet consumed by the engine.
  virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
  // Slot 7. Shared mode: S_OK for a format Initialize takes; S_FALSE and
  // *closest = a copy of the mix format (CoTaskMemFree) for another rate or
  // channel count; AUDCLNT_E_UNSUPPORTED_FORMAT for what is no PCM/float.
  virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode,
                                    const WAVEFORMATEX* format,
                                    WAVEFORMATEX** closest) = 0;
  // Slot 8. The endpoint's mix format in task-allocator memory.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* default_period,
                                  REFERENCE_TIME* minimum_period) = 0;  // 9
  virtual HRESULT Start() = 0;                                          // 10
  // Slot 11. S_FALSE when not running.
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;                       // 12
  virtual HRESULT SetEventHandle(HANDLE event) = 0;  // 13
  // Slot 14. IID_IAudioRenderClient on a render endpoint's initialised
  // client: its render client (one per client, a reference added).
  virtual HRESULT GetService(REFIID riid, void** service) = 0;
};

struct IAudioRenderClient : IUnknown {
  // Slot 3. Room for `frames` frames in the stream buffer. 0 frames: S_OK
  // and a null pointer. One implementation serves every render client.
  virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
  // Slot 4. Queues `frames` frames (at most those asked for) for the engine;
  // AUDCLNT_BUFFERFLAGS_SILENT queues silence. One implementation serves
  // every render client.
  virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;
};
