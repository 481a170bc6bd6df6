#pragma once

// Test switches and probes of libvesk_coreaudio.so (C linkage, for dlsym too).
//
// The failure switches can also be set for a whole process through the
// environment variable VESK_COREAUDIO_FAIL, read when the library is loaded:
// a comma-separated list of "<call>=<hresult>[@<count>]" (hresult hex or
// decimal; count = the number of calls that fail, default every call).
// Calls: "enumaudioendpoints", "getdefaultaudioendpoint", "activate",
// "openpropertystore", "getvalue", "getmixformat", "initialize",
// "isformatsupported", "getservice", "getbuffer", "releasebuffer", "start",
// "stop". Example: VESK_COREAUDIO_FAIL=getbuffer=0x88890004@5
// VESK_COREAUDIO_MIX=<float|pcm16|pcm24in32|plainfloat>[:<channels>[:<rate>]]
// sets the default render endpoint's mix format (default float:2:48000,
// extensible; "plainfloat" is a WAVEFORMATEX with no extra bytes).

#include "platform/coreaudio/audioclient.h"

enum VeskAudioCall : int32_t {
  kVeskAudioEnumAudioEndpoints = 0,
  kVeskAudioGetDefaultAudioEndpoint = 1,
  kVeskAudioActivate = 2,
  kVeskAudioOpenPropertyStore = 3,
  kVeskAudioGetValue = 4,
  kVeskAudioGetMixFormat = 5,
  kVeskAudioInitialize = 6,
  kVeskAudioIsFormatSupported = 7,
  kVeskAudioGetService = 8,
  kVeskAudioGetBuffer = 9,
  kVeskAudioReleaseBuffer = 10,
  kVeskAudioStart = 11,
  kVeskAudioStop = 12,
};

// One endpoint of the stand-in's endpoint list.
struct VeskAudioEndpointConfig {
  const char16_t* id;                 // copied; unique
  const char16_t* friendly_name;      // copied
  EDataFlow flow;                     // eRender or eCapture
  DWORD state;                        // DEVICE_STATE_*
  const WAVEFORMATEX* mix_format;     // copied with its extra bytes
  const WAVEFORMATEX* device_format;  // copied; null: no device-format value
};

extern "C" {
// The next `count` calls of `call` answer `hr` (count < 0: always; 0: off).
void VeskAudioFailCall(int32_t call, HRESULT hr, int32_t count);
// Replaces the endpoint list. The default endpoint of a flow is the first
// active one of that flow in the list. Objects already handed out keep the
// endpoint they were made from.
void VeskAudioSetEndpoints(const VeskAudioEndpointConfig* endpoints, UINT count);
// Sets the mix format of the default render endpoint.
void VeskAudioSetMixFormat(const WAVEFORMATEX* format);
// Test clock: while on, the engine consumes frames only when the clock is
// advanced; off (the start value), it consumes at the mix rate in real time.
void VeskAudioSetManualClock(BOOL manual);
void VeskAudioAdvanceClock(UINT32 milliseconds);
// Most bytes recorded per audio client (start value 32 MiB); later released
// bytes are counted but not kept.
void VeskAudioSetRecordLimit(uint64_t bytes);
// Endpoint list, formats, switches and clock back to their start values.
void VeskAudioResetTestControls();

// What the engine was given by `client`'s render client: bytes released
// (silent releases as zeros), in release order.
uint64_t VeskAudioRecordedBytes(IAudioClient* client);
// Copies recorded bytes from `offset` into `out` (at most `size`); returns
// the bytes copied.
uint64_t VeskAudioCopyRecorded(IAudioClient* client, uint64_t offset, void* out, uint64_t size);
// Frames the engine has consumed from `client`'s stream.
uint64_t VeskAudioConsumedFrames(IAudioClient* client);
// Successful ReleaseBuffer calls with frames > 0, over all clients.
uint64_t VeskAudioReleaseCount();
// Live objects of this library (enumerators, endpoints, clients...).
int64_t VeskAudioLiveObjects();
}
