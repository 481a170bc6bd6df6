#include "capture/module/hooking.h"

#include "capture/hook/hook.h"
#include "capture/module/capture_module.h"

namespace vesk::capture {

namespace {

long RunTransaction(long (*step)(void**, void*), void** target, void* detour) {
  long result = hook::TransactionBegin();
  if (result != 0)
    return result;
  hook::UpdateThread(nullptr);
  result = step(target, detour);
  if (result != 0) {
    hook::TransactionAbort();
    return result;
  }
  return hook::TransactionCommit();
}

}  // namespace

long AttachHook(void** target, void* detour) {
  // An installer thread that gets here after teardown took the hooks off
  // would leave a hook behind for good (and a later attach of the module
  // would take the hooked entry for the real one).
  return RunUnlessStopping([&] { return RunTransaction(&hook::Attach, target, detour); },
                           hook::kHookErrorInvalidOperation);
}
long DetachHook(void** target, void* detour) {
  return RunTransaction(&hook::Detach, target, detour);
}

}  // namespace vesk::capture
