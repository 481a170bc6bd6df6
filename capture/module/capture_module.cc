#include "capture/module/capture_module.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <thread>

#include "capture/module/game_lookup.h"
#include "capture/module/module_log.h"
#include "common/src/global_code.h"
#include "platform/base/last_error.h"
#include "platform/base/mutex.h"
#include "platform/base/process_info.h"
#include "platform/shm/shared_memory.h"

namespace vesk::capture {

namespace {

// Attach codes of the start-up.
constexpr uint32_t kAttachRegistryCreateFailed = 1073;
constexpr uint32_t kAttachNoAgent = 1077;
constexpr uint32_t kAttachRegistryMapFailed = 1082;
constexpr uint32_t kAttachNoEntry = 1152;
constexpr uint32_t kAttachUnknownKey = 1158;
constexpr uint32_t kAttachNoFamily = 1163;
constexpr uint32_t kAttachBlockFailed = 1171;

// How long teardown waits for hooks and module threads to leave.
constexpr auto kTeardownWait = std::chrono::milliseconds(3000);
constexpr auto kDetourEntryGrace = std::chrono::milliseconds(20);

// Module-wide objects with destructors are made once and never destroyed:
// at process exit the C++ destructors of a library run before its unload
// notification, which still needs them (teardown), and game threads may
// still be inside a hook.
// Constant-initialised with nothing to destroy.
platform::Mutex g_control_mutex;
platform::ConditionVariable& ControlCv() {
  static auto* cv = new platform::ConditionVariable();
  return *cv;
}
bool g_stopping RTC_GUARDED_BY(g_control_mutex) = false;
int g_live_threads RTC_GUARDED_BY(g_control_mutex) = 0;
std::atomic<int> g_in_hook{0};
std::atomic<uint32_t> g_last_attach_code{0};
bool g_attached = false;
platform::SharedMemory* g_block = nullptr;  // the control block while attached
std::atomic<uint32_t> g_retry_divisor{1};

bool CreationTime(uint32_t pid, uint32_t* low, uint32_t* high) {
  uint64_t start = 0;
  if (!platform::GetProcessCreationTime(pid, &start))
    return false;
  *low = static_cast<uint32_t>(start);
  *high = static_cast<uint32_t>(start >> 32);
  return true;
}

// A block that the agent's game scan made before the module came (loader
// versions 1 and 2): header 40, this game's key, and nothing a module has
// written yet. The module takes it over instead of refusing to load, which
// would leave such a game without capture for good. A block of another
// module instance (status written) is never taken.
bool IsAgentMadeBlock(const platform::SharedMemory& memory, uint32_t game_key) {
  if (memory.size() < kCaptureInfoSize)
    return false;
  const auto* info = reinterpret_cast<const CaptureInfo*>(memory.data());
  return Load(info->header_version) == kHeaderVersion && Load(info->game_key) == game_key &&
         Load(info->status) == 0 && Load(info->buffer_seq) == 0 && Load(info->slot) == 0;
}

// A block whose recorded writer has ended (its id is gone or names a
// process that started at another time): left over from an earlier run of
// the game, and held on only by the agent's room of that run.
bool IsLeftOver(const platform::SharedMemory& memory) {
  if (memory.size() < kCaptureInfoSize)
    return false;
  const auto* info = reinterpret_cast<const CaptureInfo*>(memory.data());
  const uint32_t writer = Load(info->writer_pid);
  if (writer == 0)
    return false;
  uint64_t start = 0;
  return !platform::GetProcessCreationTime(writer, &start) || start != WriterStart(*info) ||
         !platform::ProcessIsAlive(writer);
}

// The status line of a failed attach: "<status>,<attach code>,<error>,<text>".
void LogAttachFailure(uint32_t status, uint32_t code, uint32_t error, const std::string& text) {
  ModuleLogLine() << status << "," << code << "," << error << "," << text;
}

// Module thread of an inline back end whose library was not loaded at
// attach: waits for it within the installers' bounds, then hooks. A failure
// goes into the block as it would have at attach; the module stays loaded.
void InstallLateGraphicsHook() {
  const ModuleConfig& config = *Module().config;
  WaitForGraphicsLibrary(config.late_graphics_libraries);  // found, or waited long enough
  if (Stopping())
    return;
  const InlineHookResult hooked = config.install_graphics_inline();
  if (hooked.status == 0)
    return;
  if (CaptureInfo* info = CurrentCaptureInfo())
    StoreStatus(*info, hooked.status, hooked.error);
  LogAttachFailure(hooked.status, hooked.attach_code, hooked.error, config.label);
}

// One piece on purpose: each step of the attach (registry, entry, key,
// block, hooks) either passes or names its failure (code, error, text) and
// leaves, and the one report after them logs it and undoes what was made;
// split up, every helper would have to hand all of that back.
bool Attach(const ModuleConfig& config) {
  ModuleState& state = Module();
  if (g_attached)
    return true;
  {
    platform::MutexLock lock(&g_control_mutex);
    g_stopping = false;
  }
  state.config = &config;
  OpenModuleLog(config.label);

  uint32_t first_number = CILE_DLL_INIT_ERROR;
  uint32_t code = 0;
  uint32_t error = 0;
  std::string text;
  std::unique_ptr<platform::SharedMemory> registry;
  std::unique_ptr<platform::SharedMemory> block;
  CaptureInfo* info = nullptr;
  bool late_graphics = false;

  [&] {
    bool existed = false;
    registry = platform::SharedMemory::Create(kGameRegistryName, kGameRegistrySize, &existed);
    if (!registry) {
      code = kAttachRegistryCreateFailed;
      error = platform::GetLastError();
      text = platform::SharedMemoryFailure();
      return;
    }
    if (!existed) {
      code = kAttachNoAgent;  // dropping our hold removes what we just made
      return;
    }
    if (registry->size() < kGameRegistrySize) {
      code = kAttachRegistryMapFailed;
      return;
    }
    ProcessIdentity self{platform::CurrentProcessId(), &CreationTime};
    GameLookupResult entry = FindGameEntry(registry->data(), registry->size(), self);
    if (!entry.unsplit_text.empty())
      ModuleLogLine() << entry.unsplit_text;
    if (!entry.found) {
      code = kAttachNoEntry;
      return;
    }
    const uint32_t key = GameKeyCodeFromName(entry.key_name);
    if (key == 0) {
      code = kAttachUnknownKey;
      text = entry.key_name;
      return;
    }
    const int32_t family = GameFamilyOf(key);
    if (family == 0) {
      code = kAttachNoFamily;
      text = entry.key_name;
      return;
    }

    const std::string block_name = CaptureInfoName(entry.entry_text);
    block = platform::SharedMemory::Create(block_name, kCaptureInfoSize, &existed);
    if (block && existed && !IsAgentMadeBlock(*block, key) && IsLeftOver(*block)) {
      // A restarted game: its new run gets a block of its own, the old one
      // stays with whoever still holds it.
      ModuleLogLine() << "left-over block of an ended process replaced," << block_name;
      block.reset();
      platform::SharedMemory::RemoveName(block_name);
      block = platform::SharedMemory::Create(block_name, kCaptureInfoSize, &existed);
    }
    if (!block || block->size() < kCaptureInfoSize || (existed && !IsAgentMadeBlock(*block, key))) {
      error = platform::GetLastError();
      if (block && existed && error == 0)
        error = platform::kErrorAlreadyExists;
      block.reset();  // an existing block is left untouched
      code = kAttachBlockFailed;
      text = block_name;
      return;
    }
    info = reinterpret_cast<CaptureInfo*>(block->data());
    if (!existed) {
      memset(block->data(), 0, kCaptureInfoSize);
      Store(info->header_version, kHeaderVersion);
      Store(info->game_key, key);
    }
    uint64_t own_start = 0;
    platform::GetProcessCreationTime(self.pid, &own_start);
    StoreWriter(*info, self.pid, own_start);
    state.frame_buffer.Reset(info, block_name);
    state.audio_ring.SetName(AudioRingName(block_name));
    state.capture_info.store(info);

    if (config.install_graphics_inline) {
      InlineHookResult hooked = config.install_graphics_inline();
      if (hooked.status == CILE_GETMODULEHANDLEW_FAILED &&
          !config.late_graphics_libraries.empty()) {
        late_graphics = true;  // started once the block says the module is in
      } else if (hooked.status != 0) {
        StoreStatus(*info, hooked.status, hooked.error);
        first_number = hooked.status;
        code = hooked.attach_code;
        error = hooked.error;
        text = config.label;
        return;
      }
    } else if (config.start_graphics_thread) {
      StartModuleThread(config.start_graphics_thread);
    }
    if (config.audio_thread)
      StartModuleThread(config.audio_thread);
    Store(info->audio_ready, uint8_t{1});
    StoreStatus(*info, CILE_DLL_INIT_SUCCESS, 0);
    if (late_graphics)
      StartModuleThread(&InstallLateGraphicsHook);
  }();

  registry.reset();
  g_last_attach_code = code;
  if (code != 0) {
    state.capture_info.store(nullptr);
    state.audio_ring.Close();
    state.frame_buffer.Close();
    block.reset();
    LogAttachFailure(first_number, code, error, text);
    return false;
  }
  g_block = block.release();
  g_attached = true;
  ModuleLogLine() << "OK," << BuildStamp(__DATE__, __TIME__);
  return true;
}

void Detach() {
  ModuleState& state = Module();
  if (!g_attached)
    return;
  g_attached = false;
  {
    platform::MutexLock lock(&g_control_mutex);
    g_stopping = true;
  }
  ControlCv().NotifyAll();
  // Hooks first: from here on no new call enters the module's detours.
  if (state.config->detach_graphics)
    state.config->detach_graphics();
  if (state.config->detach_audio)
    state.config->detach_audio();
  state.capture_info.store(nullptr);
  // A game thread that entered a detour just before the hooks came off
  // reaches its hook scope within this time.
  std::this_thread::sleep_for(kDetourEntryGrace);

  bool quiet;
  {
    platform::MutexLock lock(&g_control_mutex);
    const auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
    for (;;) {
      quiet = g_live_threads == 0 && g_in_hook.load() == 0;
      if (quiet || std::chrono::steady_clock::now() >= deadline)
        break;
      ControlCv().WaitUntil(&g_control_mutex,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    }
  }
  if (quiet) {
    if (state.config->release_audio)
      state.config->release_audio();
    state.audio_ring.Close();
    state.frame_buffer.Close();
    delete g_block;
    g_block = nullptr;
  } else {
    // A game thread is still inside a hook (or a module thread has not
    // ended): leave the mappings in place rather than pull them away under
    // it.
    ModuleLogLine() << "detach: busy, mappings kept";
    g_block = nullptr;
  }
  ModuleLogLine() << "detached";
  CloseModuleLog();
}

void ThreadMain(void (*body)()) {
  body();
  {
    platform::MutexLock lock(&g_control_mutex);
    --g_live_threads;
  }
  ControlCv().NotifyAll();
}

}  // namespace

ModuleState& Module() {
  static ModuleState* state = new ModuleState();  // never destroyed: hooks may outlive exit
  return *state;
}

HookScope::HookScope() {
  g_in_hook.fetch_add(1);
}
HookScope::~HookScope() {
  g_in_hook.fetch_sub(1);
}

bool Stopping() {
  platform::MutexLock lock(&g_control_mutex);
  return g_stopping;
}

long RunUnlessStopping(const std::function<long()>& step, long stopped) {
  platform::MutexLock lock(&g_control_mutex);
  return g_stopping ? stopped : step();
}

bool SleepUnlessStopping(uint32_t ms) {
  platform::MutexLock lock(&g_control_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stopping && ControlCv().WaitUntil(&g_control_mutex, deadline)) {
  }
  return !g_stopping;
}

namespace {

// Whether a library of this file name is loaded, looked up without the
// loader's lock (which an unloading of this module holds while it waits for
// the module's threads).
bool LibraryLoaded(const char* soname) {
  struct Look {
    const char* soname;
    bool found;
  } look = {soname, false};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* look = static_cast<Look*>(data);
        const char* name = info->dlpi_name ? strrchr(info->dlpi_name, '/') : nullptr;
        name = name ? name + 1 : info->dlpi_name;
        look->found = name && strcmp(name, look->soname) == 0;
        return look->found ? 1 : 0;
      },
      &look);
  return look.found;
}

}  // namespace

void* WaitForGraphicsLibrary(std::span<const char* const> sonames) {
  constexpr int kLooks = 31;
  for (int look = 0; look < kLooks; ++look) {
    if (Stopping())
      return nullptr;
    for (const char* soname : sonames) {
      void* library = LibraryLoaded(soname) ? dlopen(soname, RTLD_NOW | RTLD_NOLOAD) : nullptr;
      if (library) {
        ModuleLogLine() << "find lib";
        return library;
      }
    }
    if (!SleepUnlessStopping(RetryWaitMs(2000)))
      return nullptr;
  }
  ModuleLogLine() << "Fail GMH"
                  << ",gle:" << platform::kErrorModNotFound;
  return nullptr;
}

uint32_t RetryWaitMs(uint32_t ms) {
  return ms / g_retry_divisor.load();
}
void SetRetryWaitDivisorForTest(uint32_t divisor) {
  g_retry_divisor = divisor ? divisor : 1;
}

void StartModuleThread(void (*body)()) {
  {
    platform::MutexLock lock(&g_control_mutex);
    ++g_live_threads;
  }
  std::thread(ThreadMain, body).detach();
}

bool CaptureDllMain(const ModuleConfig& config, int reason) {
  if (reason == kProcessAttach)
    return Attach(config);
  if (reason == kProcessDetach)
    Detach();
  return true;
}

uint32_t LastAttachCode() {
  return g_last_attach_code.load();
}

std::string BuildStamp(const char* date, const char* time) {
  char month[4] = {};
  int day = 0, hour = 0, minute = 0;
  sscanf(date, "%3s %d", month, &day);
  sscanf(time, "%d:%d", &hour, &minute);
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "%s%02d%02d%02d", month, day, hour, minute);
  return stamp;
}

}  // namespace vesk::capture
