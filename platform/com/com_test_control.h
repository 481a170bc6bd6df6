#pragma once

// Test switches of libvesk_com.so. The same switches can be set for a whole
// process through the environment variable VESK_COM_FAIL, read when the
// library is loaded: a comma-separated list of "<call>=<hresult>[@<count>]"
// with <call> one of "cocreateinstance", "coinitializeex"; <hresult> in hex
// (0x80004005) or decimal; <count> the number of calls that fail (default:
// every call). Example: VESK_COM_FAIL=cocreateinstance=0x80040154@2

#include "platform/com/unknown.h"

enum VeskComCall : int32_t {
  kVeskComCoCreateInstance = 0,
  kVeskComCoInitializeEx = 1,
};

extern "C" {
// The next `count` calls (count < 0: every call; 0: none) answer `hr`.
void VeskComFailCall(int32_t call, HRESULT hr, int32_t count);
// Clears every switch of this library.
void VeskComResetTestControls();
// Outstanding task-allocator blocks (allocated and not freed), for leak tests.
int64_t VeskComOutstandingTaskMemBlocks();
}
