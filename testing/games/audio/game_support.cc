#include "testing/games/audio/game_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/common/capture_layout.h"
#include "platform/base/process_info.h"
#include "platform/base/tick.h"
#include "platform/shm/named_mutex.h"

namespace vesk::games {

bool FlagValue(std::string_view arg, std::string_view name, std::string* value) {
  if (arg.size() < name.size() + 3 || arg.substr(0, 2) != "--" ||
      arg.substr(2, name.size()) != name || arg[2 + name.size()] != '=') {
    return false;
  }
  *value = std::string(arg.substr(name.size() + 3));
  return true;
}

bool ParseSize(const std::string& text, uint32_t* width, uint32_t* height) {
  unsigned w = 0, h = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &extra) != 2 || w == 0 || h == 0 || w > 16384 ||
      h > 16384) {
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

namespace {
bool ParseInt(const std::string& text, int* out) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < -1 || value > 100000000)
    return false;
  *out = static_cast<int>(value);
  return true;
}
}  // namespace

bool ParseCommonFlag(std::string_view arg, CommonOptions* o, std::string* error) {
  std::string v;
  if (arg == "--no-register") {
    o->register_entry = false;
  } else if (FlagValue(arg, "key", &v)) {
    o->key = v;
  } else if (FlagValue(arg, "user", &v)) {
    o->user = v;
  } else if (FlagValue(arg, "third", &v)) {
    o->third = v;
  } else if (FlagValue(arg, "loader", &v)) {
    if (!ParseInt(v, &o->loader_version))
      *error = "bad --loader";
  } else if (FlagValue(arg, "module", &v)) {
    o->module = v;
  } else if (FlagValue(arg, "unload-after", &v)) {
    if (!ParseInt(v, &o->unload_after))
      *error = "bad --unload-after";
  } else if (FlagValue(arg, "linger", &v)) {
    if (!ParseInt(v, &o->linger) || o->linger < 0)
      *error = "bad --linger";
  } else if (FlagValue(arg, "audio", &v)) {
    if (v != "none" && v != "float" && v != "pcm16" && v != "silence")
      *error = "bad --audio";
    o->audio = v;
  } else {
    return false;
  }
  return true;
}

namespace {
// Takes `arg` when it is a render flag; false in *good for a bad value.
bool ParseRenderFlag(const std::string& arg, RenderOptions* o, bool* good) {
  std::string v;
  if (FlagValue(arg, "frames", &v)) {
    *good = ParseInt(v, &o->frames) && o->frames >= 0;
  } else if (FlagValue(arg, "size", &v)) {
    *good = ParseSize(v, &o->width, &o->height);
  } else if (FlagValue(arg, "resize-to", &v)) {
    *good = ParseSize(v, &o->resize_width, &o->resize_height);
  } else if (FlagValue(arg, "resize-after", &v)) {
    *good = ParseInt(v, &o->resize_after);
  } else if (FlagValue(arg, "frame-ms", &v)) {
    *good = ParseInt(v, &o->frame_ms) && o->frame_ms >= 0 && o->frame_ms <= 1000;
  } else {
    return false;
  }
  return true;
}
}  // namespace

bool ParseGameFlags(int argc,
                    char** argv,
                    CommonOptions* common,
                    RenderOptions* render,
                    const std::function<bool(const std::string&)>& own) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], error;
    bool good = true;
    if (ParseCommonFlag(arg, common, &error)) {
      good = error.empty();
    } else if (!render || !ParseRenderFlag(arg, render, &good)) {
      good = own(arg);
    }
    if (!good) {
      Say("bad or unknown flag %s", arg.c_str());
      return false;
    }
  }
  return true;
}

int RunFrames(const RenderOptions& render,
              const CommonOptions& common,
              GameSession* session,
              const std::function<bool(uint32_t width, uint32_t height)>& resize,
              const std::function<bool(uint32_t n)>& frame,
              bool* ok) {
  const int total = render.frames + common.linger;
  int drawn = 0;
  *ok = true;
  for (int n = 0; n < total; ++n) {
    if (n == render.resize_after && !resize(render.resize_width, render.resize_height)) {
      *ok = false;
      break;
    }
    if (!frame(static_cast<uint32_t>(n))) {
      *ok = false;
      break;
    }
    ++drawn;
    if (!session->MaybeUnload(n + 1) && n + 1 == render.frames)
      session->MaybeUnload(n + 1, true);
    if (render.frame_ms > 0)
      platform::SleepMs(static_cast<uint32_t>(render.frame_ms));
  }
  return drawn;
}

void Say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  static const char* name = [] {
    static char buffer[256] = "game";
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n > 0)
      buffer[n] = '\0';
    const char* slash = std::strrchr(buffer, '/');
    return slash ? slash + 1 : buffer;
  }();
  std::printf("%s: %s\n", name, line);
  std::fflush(stdout);
}

bool Succeeded(int32_t hr, const char* what) {
  if (hr >= 0)
    return true;
  Say("%s failed, hr 0x%08X", what, static_cast<unsigned>(hr));
  return false;
}

// ---- registry ----

RegistryEntry::RegistryEntry(std::unique_ptr<platform::SharedMemory> registry,
                             uint32_t slot,
                             std::string text)
    : registry_(std::move(registry)), slot_(slot), text_(std::move(text)) {}

std::unique_ptr<RegistryEntry> RegistryEntry::Register(const std::string& entry_text,
                                                       int loader_version) {
  using capture::GameRegistrySlot;
  if (entry_text.size() >= capture::kEntryTextSize) {
    Say("entry text longer than %u bytes", capture::kEntryTextSize - 1);
    return nullptr;
  }
  bool existed = false;
  auto registry = platform::SharedMemory::Create(capture::kGameRegistryName,
                                                 capture::kGameRegistrySize, &existed);
  if (!registry || registry->size() < capture::kGameRegistrySize) {
    Say("cannot open the game registry");
    return nullptr;
  }
  auto mutex = platform::NamedMutex::Create(capture::kGameRegistryMutexName, nullptr);
  bool locked = false;
  if (mutex) {
    platform::WaitResult r = mutex->Wait(2000);
    locked = r == platform::WaitResult::kAcquired || r == platform::WaitResult::kAbandoned;
  }
  const uint32_t pid = platform::CurrentProcessId();
  auto* slots = reinterpret_cast<GameRegistrySlot*>(registry->data());
  int32_t chosen = -1;
  for (uint32_t i = 0; i < capture::kGameRegistrySlotCount; ++i) {
    if (capture::Load(slots[i].process_id) == 0) {
      chosen = static_cast<int32_t>(i);
      break;
    }
  }
  if (chosen >= 0) {
    GameRegistrySlot& slot = slots[chosen];
    uint32_t low = 0, high = 0;
    if (loader_version == 3 || loader_version == 4) {
      low = platform::GetTickCount();
    } else {
      uint64_t start = 0;
      platform::GetProcessCreationTime(pid, &start);
      low = static_cast<uint32_t>(start);
      high = static_cast<uint32_t>(start >> 32);
    }
    std::memset(slot.entry_text, 0, sizeof(slot.entry_text));
    std::memcpy(slot.entry_text, entry_text.data(), entry_text.size());
    capture::Store(slot.time_low, low);
    capture::Store(slot.time_high, high);
    capture::Store(slot.stamp, low);
    capture::Store(slot.process_id, pid);  // last: the entry is complete
  }
  if (locked)
    mutex->Release();
  if (chosen < 0) {
    Say("game registry full");
    return nullptr;
  }
  Say("registered \"%s\" in slot %d", entry_text.c_str(), chosen);
  return std::unique_ptr<RegistryEntry>(
      new RegistryEntry(std::move(registry), static_cast<uint32_t>(chosen), entry_text));
}

RegistryEntry::~RegistryEntry() {
  auto* slots = reinterpret_cast<capture::GameRegistrySlot*>(registry_->data());
  capture::Store(slots[slot_].process_id, 0u);
}

// ---- module ----

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    Say("cannot load module %s: %s", path.c_str(), dlerror());
    return nullptr;
  }
  Say("module loaded: %s", path.c_str());
  return std::unique_ptr<LoadedModule>(new LoadedModule(handle));
}

LoadedModule::~LoadedModule() {
  dlclose(handle_);
  Say("module unloaded");
}

// ---- session ----

std::unique_ptr<GameSession> GameSession::Start(const CommonOptions& options,
                                                const std::string& default_key) {
  auto session = std::unique_ptr<GameSession>(new GameSession());
  session->options_ = options;
  const std::string& key = options.key.empty() ? default_key : options.key;
  session->entry_text_ =
      key + "/" + options.user + "/" + options.third + "/" + std::to_string(options.loader_version);
  if (options.register_entry) {
    session->entry_ = RegistryEntry::Register(session->entry_text_, options.loader_version);
    if (!session->entry_)
      return nullptr;
  }
  if (!options.module.empty()) {
    session->module_ = LoadedModule::Load(options.module);
    if (!session->module_)
      return nullptr;
  }
  return session;
}

bool GameSession::MaybeUnload(int done, bool force) {
  if (!module_)
    return false;
  if (!force && (options_.unload_after < 0 || done < options_.unload_after))
    return false;
  module_.reset();
  return true;
}

}  // namespace vesk::games
