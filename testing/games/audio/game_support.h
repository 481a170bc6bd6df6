#pragma once

// What every test game does around its rendering: reads the common command
// line flags, announces itself in the shared game registry as a game client
// would, loads and unloads a capture module, and keeps time.
//
// Common flags (every test game):
//   --key=NAME          game key name of the registry entry (default per game)
//   --user=TEXT         user key field (default "user0")
//   --third=TEXT        third field (default "x")
//   --loader=N          loader version field (default 1: creation-time entry)
//   --no-register       write no registry entry
//   --module=PATH       capture module to dlopen after registering (default none)
//   --unload-after=N    dlclose the module after N frames (default: after the run)
//   --linger=N          frames (audio game: periods) to keep running after the
//                       unload, to show the game survives (default 30)
//   --audio=KIND        also play a 440 Hz tone: none (default), float, pcm16, silence
// Each game adds its own flags; unknown flags are an error (exit code 2).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shm/shared_memory.h"

namespace vesk::games {

struct CommonOptions {
  std::string key;
  std::string user = "user0";
  std::string third = "x";
  int loader_version = 1;
  bool register_entry = true;
  std::string module;
  int unload_after = -1;
  int linger = 30;
  std::string audio = "none";
};

// Takes `arg` when it is a common flag. Returns false for other flags; sets
// *error for a common flag with a bad value.
bool ParseCommonFlag(std::string_view arg, CommonOptions* options, std::string* error);

// Flags of the games that render (d3d11_game, d3d9_game):
//   --frames=N          frames before the module is unloaded (default 120)
//   --size=WxH          first back-buffer size (default 1280x720)
//   --resize-after=N    resize after N frames (default 60; -1: never)
//   --resize-to=WxH     size after the resize (default 1920x1080)
//   --frame-ms=N        pause after each frame (default 16)
struct RenderOptions {
  int frames = 120;
  uint32_t width = 1280, height = 720;
  int resize_after = 60;
  uint32_t resize_width = 1920, resize_height = 1080;
  int frame_ms = 16;
};

// Reads the command line: common flags, render flags (when `render` is not
// null) and the game's own through `own` (false: unknown or bad flag).
// Returns true to go on; false after reporting a bad flag (exit code 2).
bool ParseGameFlags(int argc,
                    char** argv,
                    CommonOptions* common,
                    RenderOptions* render,
                    const std::function<bool(const std::string&)>& own);

// "--name=value" → value when `arg` starts with "--name=".
bool FlagValue(std::string_view arg, std::string_view name, std::string* value);
// Sets *out to the value named `text` among `choices`; false when none is.
template <class T>
bool PickChoice(const std::string& text,
                std::initializer_list<std::pair<std::string_view, T>> choices,
                T* out) {
  for (const auto& [name, value] : choices) {
    if (text == name) {
      *out = value;
      return true;
    }
  }
  return false;
}
// Parses "WxH".
bool ParseSize(const std::string& text, uint32_t* width, uint32_t* height);

// One line on stdout, prefixed with the program's name, flushed at once.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// False, with the line "<what> failed, hr 0x<hr>", when `hr` is a failure.
bool Succeeded(int32_t hr, const char* what);

// The game's entry in "HVWQPIMM_DATA", freed (process id 0) on destruction.
class RegistryEntry {
 public:
  static std::unique_ptr<RegistryEntry> Register(const std::string& entry_text, int loader_version);
  ~RegistryEntry();
  const std::string& text() const { return text_; }

 private:
  RegistryEntry(std::unique_ptr<platform::SharedMemory> registry, uint32_t slot, std::string text);
  std::unique_ptr<platform::SharedMemory> registry_;
  uint32_t slot_;
  std::string text_;
};

// A capture module loaded with dlopen.
class LoadedModule {
 public:
  static std::unique_ptr<LoadedModule> Load(const std::string& path);
  ~LoadedModule();  // dlclose

 private:
  explicit LoadedModule(void* handle) : handle_(handle) {}
  void* handle_;
};

// Everything common a game sets up before it renders: entry and module.
class GameSession {
 public:
  // `default_key` when --key is not given. Null on failure (reported).
  static std::unique_ptr<GameSession> Start(const CommonOptions& options,
                                            const std::string& default_key);
  // Unloads the module when `done` frames reached options.unload_after (or
  // at once with `force`). Returns true when it was unloaded by this call.
  bool MaybeUnload(int done, bool force = false);
  bool module_loaded() const { return module_ != nullptr; }
  const std::string& entry_text() const { return entry_text_; }

 private:
  CommonOptions options_;
  std::string entry_text_;
  std::unique_ptr<RegistryEntry> entry_;
  std::unique_ptr<LoadedModule> module_;
};

// The frame loop of a rendering game: frames + linger frames, `resize` at
// --resize-after, `frame(n)` for frame n, the module unloaded after
// --unload-after frames (else after --frames), the pause after each frame.
// Stops at the first failure. Returns the frames drawn.
int RunFrames(const RenderOptions& render,
              const CommonOptions& common,
              GameSession* session,
              const std::function<bool(uint32_t width, uint32_t height)>& resize,
              const std::function<bool(uint32_t n)>& frame,
              bool* ok);

}  // namespace vesk::games
