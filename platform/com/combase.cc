// The COM run-time of the stand-ins: per-thread apartments, class creation
// (classes live in their own libraries and are loaded on first use) and the
// task allocator.

#include "platform/com/combase.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/mutex.h"
#include "platform/com/com_test_control.h"
#include "platform/com/failure_switch.h"
#include "platform/com/propvariant.h"

namespace vesk::platform {
namespace {

struct Apartment {
  int model = -1;  // COINIT_* of the thread, -1 before CoInitializeEx
  int count = 0;   // successful CoInitializeEx calls not yet undone
};
thread_local Apartment g_apartment;
std::atomic<int> g_mta_threads{0};
std::atomic<int64_t> g_task_blocks{0};

FailureSwitch g_fail_create;
FailureSwitch g_fail_init;

// Creates an object of the class the library implements.
using CreateInstanceFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);

// The class table: which library implements a class, and its entry. The
// run-time knows classes by id only, as a class registration does.
struct KnownClass {
  CLSID clsid;
  const char* library;
  const char* entry;
};
const KnownClass kKnownClasses[] = {
    // The audio endpoint enumerator, {BCDE0395-E52F-467C-8E3D-C4579291692E}.
    {{0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}},
     "libvesk_coreaudio.so",
     "VeskCoreAudioCreateInstance"},
};

// Loads `library`: the copy already in the process, else the one beside
// this library, else through the normal search path. Never unloaded.
void* LoadClassLibrary(const char* library) {
  if (void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD))
    return handle;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadClassLibrary), &info) != 0 && info.dli_fname) {
    std::string path(info.dli_fname);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      path.resize(slash + 1);
      path += library;
      if (void* handle = dlopen(path.c_str(), RTLD_NOW))
        return handle;
    }
  }
  return dlopen(library, RTLD_NOW);
}

CreateInstanceFn FindClass(REFCLSID clsid) {
  // One search of the library folders at a time.
  static Mutex mutex;
  for (const KnownClass& known : kKnownClasses) {
    if (!IsEqualCLSID(known.clsid, clsid))
      continue;
    MutexLock lock(&mutex);
    void* handle = LoadClassLibrary(known.library);
    if (handle == nullptr)
      return nullptr;
    return reinterpret_cast<CreateInstanceFn>(dlsym(handle, known.entry));
  }
  return nullptr;
}

__attribute__((constructor)) void ReadFailuresFromEnvironment() {
  const NamedSwitch switches[] = {{"cocreateinstance", &g_fail_create},
                                  {"coinitializeex", &g_fail_init}};
  ReadFailureList("VESK_COM_FAIL", switches);
}

}  // namespace
}  // namespace vesk::platform

using namespace vesk::platform;

extern "C" {

HRESULT CoInitializeEx(void* /*reserved*/, DWORD coinit) {
  HRESULT hr;
  if (g_fail_init.Take(&hr))
    return hr;
  int model = (coinit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  Apartment& apartment = g_apartment;
  if (apartment.count > 0) {
    if (apartment.model != model)
      return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.model = model;
  apartment.count = 1;
  if (model == static_cast<int>(COINIT_MULTITHREADED))
    g_mta_threads.fetch_add(1);
  return S_OK;
}

void CoUninitialize() {
  Apartment& apartment = g_apartment;
  if (apartment.count == 0)
    return;
  if (--apartment.count == 0) {
    if (apartment.model == static_cast<int>(COINIT_MULTITHREADED))
      g_mta_threads.fetch_sub(1);
    apartment.model = -1;
  }
}

HRESULT CoCreateInstance(REFCLSID clsid,
                         IUnknown* outer,
                         DWORD context,
                         REFIID riid,
                         void** object) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  HRESULT hr;
  if (g_fail_create.Take(&hr))
    return hr;
  if (g_apartment.count == 0 && g_mta_threads.load() == 0)
    return CO_E_NOTINITIALIZED;
  if (outer != nullptr)
    return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0)
    return REGDB_E_CLASSNOTREG;
  CreateInstanceFn create = FindClass(clsid);
  if (create == nullptr)
    return REGDB_E_CLASSNOTREG;
  return create(clsid, riid, object);
}

void* CoTaskMemAlloc(SIZE_T size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory != nullptr)
    g_task_blocks.fetch_add(1);
  return memory;
}

void CoTaskMemFree(void* memory) {
  if (memory == nullptr)
    return;
  g_task_blocks.fetch_sub(1);
  std::free(memory);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr)
    return E_POINTER;
  if (value->vt == VT_LPWSTR) {
    CoTaskMemFree(value->pwszVal);
  } else if (value->vt == VT_BLOB) {
    CoTaskMemFree(value->blob.pBlobData);
  }
  PropVariantInit(value);
  return S_OK;
}

void VeskComFailCall(int32_t call, HRESULT hr, int32_t count) {
  if (call == kVeskComCoCreateInstance)
    g_fail_create.Set(hr, count);
  if (call == kVeskComCoInitializeEx)
    g_fail_init.Set(hr, count);
}

void VeskComResetTestControls() {
  g_fail_create.Clear();
  g_fail_init.Clear();
}

int64_t VeskComOutstandingTaskMemBlocks() {
  return g_task_blocks.load();
}

}  // extern "C"
