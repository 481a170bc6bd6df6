#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "capture/common/capture_layout.h"
#include "capture/module/audio_ring_writer.h"
#include "capture/module/frame_buffer_writer.h"

namespace vesk::capture {

// What a graphics back end reports when its hook is installed during the
// load notification (the OpenGL module). `status` 0 means success.
struct InlineHookResult {
  uint32_t status = 0;       // CILE_* of the failure
  uint32_t attach_code = 0;  // attach code of the failure
  uint32_t error = 0;        // last system error
};

// Per-module settings: the four modules share the start-up code and differ
// only in these.
struct ModuleConfig {
  const char* label;  // log label: "TS", "mrrw", "k2", "k1"
  // Graphics start. A back end with an installer thread starts it from
  // start_graphics_thread (run on its own thread); the OpenGL back end
  // installs its hook inline in install_graphics_inline. Exactly one is set.
  void (*start_graphics_thread)() = nullptr;
  InlineHookResult (*install_graphics_inline)() = nullptr;
  // For an inline back end: the libraries it hooks. When none is loaded yet
  // at attach (a game that loads its graphics library later), a module
  // thread waits for one as the installers do and installs the hook then.
  std::span<const char* const> late_graphics_libraries;
  void (*detach_graphics)() = nullptr;
  // Audio hook thread body and teardown (see capture/audio): detach_audio
  // removes the hooks, release_audio frees their state once no game thread
  // is inside a hook.
  void (*audio_thread)() = nullptr;
  void (*detach_audio)() = nullptr;
  void (*release_audio)() = nullptr;
};

// Module-wide state, shared by the start-up code, the back ends and the
// audio hooks. Plain process-wide values, as in a loaded library.
struct ModuleState {
  const ModuleConfig* config = nullptr;
  // The control block while attached (null otherwise); hooks load it once.
  std::atomic<CaptureInfo*> capture_info{nullptr};
  FrameBufferWriter frame_buffer;
  AudioRingWriter audio_ring;
};
ModuleState& Module();

// The control block, or null when the module is not attached.
inline CaptureInfo* CurrentCaptureInfo() {
  return Module().capture_info.load(std::memory_order_acquire);
}

// Held by every hook while it runs, so that teardown can wait until no game
// thread is inside the module's code before it unmaps anything.
class HookScope {
 public:
  HookScope();
  ~HookScope();
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;
};

// Sleeps up to `ms`, returning early (false) once teardown has begun; true
// when the full time passed.
bool SleepUnlessStopping(uint32_t ms);
bool Stopping();
// Runs `step` unless teardown has begun (then answers `stopped`); teardown
// cannot begin while it runs.
long RunUnlessStopping(const std::function<long()>& step, long stopped);

// The installers' retry waits (2000 ms, 1000 ms) divided by a factor that
// tests set to run the retry limits fast; 1 otherwise.
uint32_t RetryWaitMs(uint32_t ms);
void SetRetryWaitDivisorForTest(uint32_t divisor);

// The installers' wait for the game's graphics library: up to 31 looks
// among the loaded libraries, 2000 ms apart. Logs "find lib" when found, or
// "Fail GMH,gle:<error>" after the last wait; null then, or when teardown
// began meanwhile. With several names, the first loaded one in their order.
void* WaitForGraphicsLibrary(std::span<const char* const> sonames);
inline void* WaitForGraphicsLibrary(const char* soname) {
  return WaitForGraphicsLibrary(std::span<const char* const>(&soname, 1));
}

// Runs `body` on a new module thread that teardown waits for.
void StartModuleThread(void (*body)());

// Load notification (`reason` 1: process attach, 0: process detach, others
// accepted). Attach returns true on success; on failure it leaves nothing
// behind (no block, no threads, no hooks) and returns false.
inline constexpr int kProcessDetach = 0;
inline constexpr int kProcessAttach = 1;
bool CaptureDllMain(const ModuleConfig& config, int reason);

// The attach code of the last attach in this process (0 after success).
uint32_t LastAttachCode();

// Build stamp "%s%02d%02d%02d" (month abbreviation, day, hour, minute) from
// the compiler's date and time texts ("Sep 28 2046", "20:46:00").
std::string BuildStamp(const char* date, const char* time);

}  // namespace vesk::capture
