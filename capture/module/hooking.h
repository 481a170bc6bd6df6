#pragma once

namespace vesk::capture {

// One hooking transaction for one function: begin, enlist the current
// thread, attach (or detach), commit. Returns 0 on success, else the error of
// the failing step (a failed attach or detach aborts the transaction). On
// success of AttachHook *target is the trampoline; of DetachHook the function.
// Once the module's teardown has begun, AttachHook attaches nothing and
// answers kHookErrorInvalidOperation.
long AttachHook(void** target, void* detour);
long DetachHook(void** target, void* detour);

}  // namespace vesk::capture
