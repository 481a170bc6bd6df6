#include "capture/hook/hook.h"

namespace vesk::hook {

long TransactionBegin() { return 0; }
long UpdateThread(void*) { return 0; }
long Attach(void**, void*) { return kHookErrorInvalidBlock; }
long Detach(void**, void*) { return kHookErrorInvalidParameter; }
long TransactionCommit() { return 0; }
long TransactionAbort() { return 0; }
void FailNextCommitForTest(long) {}

}  // namespace vesk::hook
