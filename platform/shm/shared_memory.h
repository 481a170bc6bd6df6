#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/scoped_fd.h"

namespace vesk::platform {

// The folder that holds this user's named objects, with a trailing '/':
// $XDG_RUNTIME_DIR/vesk-shm when XDG_RUNTIME_DIR is set, else
// /dev/shm/vesk-<uid>; created with mode 0700 and checked to be a real folder
// of ours that nobody else can reach, so another local user can neither read
// nor pre-create an object. When the environment variable VESK_SHM_NAMESPACE
// is set, a folder of that (escaped) name inside it, so tests running side by
// side each see their own objects. Computed once per process; "" when no safe
// folder can be had (SharedMemoryFailure() then says why).
const std::string& SharedMemoryFolder();

// The file name in that folder for a Windows object name: the name with every
// byte outside [A-Za-z0-9_-] written as %XX, so a name from outside (entry
// texts contain '/', '\\', '.') never becomes a path. "" when the result
// would be longer than a file name may be.
std::string ObjectNameFor(std::string_view win_name);

// Removes every object of the folder that no live process holds (left by a
// holder that was killed) and returns how many went. Objects in use are
// never touched; safe while other processes create and open objects.
int SweepUnheldObjects();

// Why the calling thread's last Create or Open failed, naming the object
// ("HVWQPIMM_DATA: ... belongs to another user"); "" after a success.
const char* SharedMemoryFailure();

// A named shared-memory block with the lifetime of a Windows file mapping:
// the object exists while any process holds it open, and the last holder to
// let go removes it, so a holder that crashed never leaves a stale object
// behind (an unheld leftover is treated as absent). New objects are
// zero-filled and created with mode 0600. Move-only; the destructor unmaps
// and drops this process's hold. Create and Open are thread-safe.
// Holds are not inherited across exec; a child made by fork() without exec
// shares its parent's holds, so it must not outlive them relying on them.
class SharedMemory {
 public:
  // Creates the object or opens it. *existed (optional) is set to true when a
  // live holder had it already (Windows error 183, also left as the last
  // error); then size() is the existing object's size, which may differ from
  // `size`. Returns nullptr on failure (last error set: 87 for a bad name or
  // size 0, 5 for access denied or no safe folder, 8 when memory cannot be
  // mapped; SharedMemoryFailure() has the reason).
  static std::unique_ptr<SharedMemory> Create(std::string_view win_name,
                                              uint32_t size,
                                              bool* existed);

  // Opens an existing object. Returns nullptr with last error 2 when no live
  // holder has it. The whole object is mapped; size() is its real size.
  static std::unique_ptr<SharedMemory> Open(std::string_view win_name);

  // Takes the name from the object it names: its holders keep it as it is
  // (a Windows object outliving its name), and the next Create makes a new
  // object of that name. False when nothing had the name.
  static bool RemoveName(std::string_view win_name);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

  // From now on a SIGBUS in this mapping (another holder made the object
  // smaller) no longer ends the process: the mapping turns into private zero
  // pages and lost() is true from then on. With `keep_when_lost` a lost
  // mapping is never unmapped (it holds a process-shared mutex that this
  // process's list of robust mutexes may still point into).
  void ProtectFromShrinking(bool keep_when_lost = false);
  // True when the object was made smaller under a protected mapping.
  bool lost() const;
  // Protects every mapping this process makes from now on (the agent, which
  // maps what games hand it and must outlive any of them).
  static void ProtectAllMappings();

  // Creation or opening with a step that runs, while no other process can
  // see the object yet, only when the object is new. Used by the named mutex.
  using InitFn = void (*)(uint8_t* data, uint32_t size);
  static std::unique_ptr<SharedMemory> CreateObject(const std::string& object_name,
                                                    uint32_t size,
                                                    bool* existed,
                                                    InitFn init);
  static std::unique_ptr<SharedMemory> OpenObject(const std::string& object_name);

 private:
  SharedMemory(std::string object_name, ScopedFd fd, uint8_t* data, uint32_t size);
  // Maps the whole of an object we hold through `fd` (closed on failure).
  static std::unique_ptr<SharedMemory> MapHeld(const std::string& object_name,
                                               ScopedFd fd,
                                               uint32_t size);
  void Reset();

  std::string object_name_;
  ScopedFd fd_;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  int protection_ = -1;  // handle of the protected range, -1 for none
  bool keep_when_lost_ = false;
};

}  // namespace vesk::platform
