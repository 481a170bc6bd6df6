#include "capture/hook/hook.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "capture/hook/code_memory.h"
#include "capture/hook/prologue.h"
#include "platform/base/last_error.h"
#include "platform/base/mutex.h"

namespace vesk::hook {
namespace {

// The relay at the start of every slot: endbr64; jmp [rip+6] (the 64-bit word
// at kRelayTargetOffset); int3 padding up to the word.
constexpr uint8_t kRelay[kRelayTargetOffset] = {0xF3, 0x0F, 0x1E, 0xFA, 0xFF, 0x25, 0x06, 0x00,
                                                0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};

// An attached hook.
struct Hook {
  uintptr_t function = 0;  // the value *target had before the attach
  uintptr_t patch = 0;     // where the jump to the relay is written
  size_t patch_size = 0;   // 5 (jmp rel32) or 14 (jmp [rip+0]; abs64)
  uint8_t original[kFarPatchSize] = {};
  uint8_t patched[kFarPatchSize] = {};
  uintptr_t slot = 0;  // relay; the trampoline follows at kTrampolineOffset
  uintptr_t detour = 0;
  size_t trampoline_size = 0;
  uintptr_t trampoline() const { return slot + kTrampolineOffset; }
};

// A slot whose hook was removed: kept (threads may still run it) and reused
// when the same code is hooked again, so that hooking and unhooking in a loop
// does not use up memory.
struct RetiredSlot {
  uintptr_t slot;
  uintptr_t patch;
  size_t patch_size;
  uint8_t original[kFarPatchSize];
  size_t trampoline_size;
};

// The hook table's lock. Constant-initialised with nothing to destroy, like
// the table it guards, so a library's teardown can still unhook.
platform::Mutex g_mutex;

struct State {
  std::vector<Hook> hooks RTC_GUARDED_BY(g_mutex);
  std::vector<RetiredSlot> retired RTC_GUARDED_BY(g_mutex);
};

// Never destroyed, so that a library's teardown can still unhook.
State& GetState() {
  static auto* state = new State();
  return *state;
}

std::atomic<long> g_fail_next_commit{0};
std::atomic<int> g_commits_before_failure{0};

struct Operation {
  bool attach = true;
  void** target = nullptr;
  uintptr_t detour = 0;
  // Filled in while the commit applies the operation.
  Hook hook;
  bool restored_bytes = false;  // detach: the original bytes went back
  void* previous_target = nullptr;
};

struct Transaction {
  long pending_error = 0;
  std::vector<Operation> operations;
};

// Per thread; a plain pointer so that no thread-exit destructor is registered.
thread_local Transaction* t_transaction = nullptr;

long Fail(long code) {
  platform::SetLastError(static_cast<uint32_t>(code));
  return code;
}

// Records the first failure of a transaction, which its commit reports.
long FailOperation(long code) {
  if (t_transaction && t_transaction->pending_error == 0)
    t_transaction->pending_error = code;
  return Fail(code);
}

void StoreTarget(void** target, void* value) {
  __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
}

bool Readable(const std::vector<Mapping>& maps, uintptr_t address, size_t* readable) {
  bool executable = true;
  if (maps.empty()) {
    *readable = 32;  // no /proc: assume the usual
    return true;
  }
  return CodeExtent(maps, address, readable, &executable) && executable;
}

// Takes back a retired slot of the same code with a patch of patch_size when
// its trampoline would be the very same bytes (threads still inside the old
// one then run the same code).
bool ReuseRetired(const uint8_t* function,
                  size_t readable,
                  uintptr_t patch,
                  size_t patch_size,
                  Hook* hook) RTC_REQUIRES(g_mutex) {
  State& state = GetState();
  const size_t available = readable - (patch - reinterpret_cast<uintptr_t>(function));
  for (size_t i = 0; i < state.retired.size(); ++i) {
    const RetiredSlot& r = state.retired[i];
    if (r.patch != patch || r.patch_size != patch_size || patch_size > available ||
        std::memcmp(r.original, reinterpret_cast<const void*>(patch), patch_size) != 0)
      continue;
    Prologue prologue;
    std::vector<uint8_t> trampoline;
    if (AnalyzePrologue(function, readable, patch_size, &prologue) != 0 ||
        BuildTrampoline(prologue, r.slot + kTrampolineOffset, &trampoline) != 0 ||
        trampoline.size() != r.trampoline_size ||
        std::memcmp(trampoline.data(), reinterpret_cast<void*>(r.slot + kTrampolineOffset),
                    trampoline.size()) != 0)
      continue;
    hook->slot = r.slot;
    hook->patch_size = r.patch_size;
    hook->trampoline_size = r.trampoline_size;
    state.retired.erase(state.retired.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

// Decides where the hook of function goes and builds its slot. A near slot
// takes a 5-byte patch; without one the patch is the 14-byte absolute jump
// and the trampoline may lie anywhere.
long PrepareAttach(uintptr_t function,
                   uintptr_t detour,
                   const std::vector<Mapping>& maps,
                   Hook* hook,
                   bool* reused) RTC_REQUIRES(g_mutex) {
  size_t readable;
  if (!Readable(maps, function, &readable))
    return kHookErrorInvalidParameter;
  const auto* code = reinterpret_cast<const uint8_t*>(function);

  Prologue prologue;
  long error = AnalyzePrologue(code, readable, kNearPatchSize, &prologue);
  if (error)
    return error;
  const uintptr_t patch = reinterpret_cast<uintptr_t>(prologue.patch);

  *reused = !NoNearSlotsForTest() && ReuseRetired(code, readable, patch, kNearPatchSize, hook);
  uintptr_t slot = 0;
  if (!*reused) {
    std::vector<uintptr_t> anchors = RipAnchors(prologue);
    anchors.insert(anchors.begin(), patch);
    slot = AllocateSlot(anchors, maps);
    hook->patch_size = kNearPatchSize;
  }
  if (!*reused && !slot) {
    // Nothing free within reach of a rel32 jump.
    error = AnalyzePrologue(code, readable, kFarPatchSize, &prologue);
    if (error)
      return error;
    if (!RipAnchors(prologue).empty())
      return kHookErrorNotEnoughMemory;
    *reused = ReuseRetired(code, readable, patch, kFarPatchSize, hook);
    if (!*reused) {
      slot = AllocateSlot({}, maps);
      if (!slot)
        return kHookErrorNotEnoughMemory;
      hook->patch_size = kFarPatchSize;
    }
  }
  if (!*reused) {
    std::vector<uint8_t> trampoline;
    error = BuildTrampoline(prologue, slot + kTrampolineOffset, &trampoline);
    if (error) {
      FreeSlot(slot);
      return error;
    }
    uint8_t image[kTrampolineOffset + kMaxTrampolineSize];
    std::memset(image, 0xCC, sizeof(image));
    std::memcpy(image, kRelay, sizeof(kRelay));
    std::memcpy(image + kRelayTargetOffset, &detour, sizeof(detour));
    std::memcpy(image + kTrampolineOffset, trampoline.data(), trampoline.size());
    if (!WriteSlot(slot, image, kTrampolineOffset + trampoline.size())) {
      FreeSlot(slot);
      return kHookErrorAccessDenied;
    }
    hook->slot = slot;
    hook->trampoline_size = trampoline.size();
  }

  hook->function = function;
  hook->patch = patch;
  hook->detour = detour;
  std::memcpy(hook->original, prologue.patch, hook->patch_size);
  if (hook->patch_size == kNearPatchSize) {
    int32_t rel = static_cast<int32_t>(hook->slot - (patch + kNearPatchSize));
    hook->patched[0] = 0xE9;
    std::memcpy(hook->patched + 1, &rel, sizeof(rel));
  } else {
    static constexpr uint8_t kJmpRip[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(hook->patched, kJmpRip, sizeof(kJmpRip));
    std::memcpy(hook->patched + sizeof(kJmpRip), &hook->slot, sizeof(hook->slot));
  }
  return 0;
}

void Retire(const Hook& hook) RTC_REQUIRES(g_mutex) {
  RetiredSlot r{};
  r.slot = hook.slot;
  r.patch = hook.patch;
  r.patch_size = hook.patch_size;
  std::memcpy(r.original, hook.original, sizeof(r.original));
  r.trampoline_size = hook.trampoline_size;
  GetState().retired.push_back(r);
}

// The attached hook with this trampoline and detour, or null.
Hook* FindHook(uintptr_t trampoline, uintptr_t detour) RTC_REQUIRES(g_mutex) {
  for (Hook& h : GetState().hooks) {
    if (h.trampoline() == trampoline && h.detour == detour)
      return &h;
  }
  return nullptr;
}

// Applies one operation. On failure nothing of it remains applied.
long Apply(Operation* op, const std::vector<Mapping>& maps, long injected_failure)
    RTC_REQUIRES(g_mutex) {
  if (op->attach) {
    bool reused = false;
    long error = PrepareAttach(reinterpret_cast<uintptr_t>(*op->target), op->detour, maps,
                               &op->hook, &reused);
    if (error)
      return error;
    const Hook& h = op->hook;
    // A slot that was ever reachable (reused, or handed out through *target)
    // is retired, never freed.
    auto give_back = [&](bool published) {
      g_mutex.AssertHeld();  // run at once, under the lock
      if (reused || published) {
        SetRelayTarget(h.slot, h.trampoline());
        Retire(h);
      } else {
        FreeSlot(h.slot);
      }
    };
    if (injected_failure) {
      give_back(false);
      return injected_failure;
    }
    if (reused && !SetRelayTarget(h.slot, h.detour)) {
      give_back(false);
      return kHookErrorAccessDenied;
    }
    // The trampoline is in place before the first call can reach the detour.
    op->previous_target = *op->target;
    StoreTarget(op->target, reinterpret_cast<void*>(h.trampoline()));
    error = WriteCode(h.patch, h.original, h.patched, h.patch_size, maps);
    if (error) {
      StoreTarget(op->target, op->previous_target);
      give_back(true);
      return error;
    }
    return 0;
  }

  // Detach.
  const Hook* found = FindHook(reinterpret_cast<uintptr_t>(*op->target), op->detour);
  if (!found)
    return kHookErrorInvalidParameter;
  op->hook = *found;
  if (injected_failure)
    return injected_failure;
  const Hook& h = op->hook;
  // Threads already on their way through the relay go straight to the
  // original code from now on.
  if (!SetRelayTarget(h.slot, h.trampoline()))
    return kHookErrorAccessDenied;
  op->restored_bytes = std::memcmp(reinterpret_cast<void*>(h.patch), h.patched, h.patch_size) == 0;
  if (op->restored_bytes) {
    long error = WriteCode(h.patch, h.patched, h.original, h.patch_size, maps);
    if (error) {
      SetRelayTarget(h.slot, h.detour);
      return error;
    }
  }
  // Otherwise someone hooked the function after us and their trampoline jumps
  // to our relay: it stays, passing straight through.
  op->previous_target = *op->target;
  StoreTarget(op->target, reinterpret_cast<void*>(h.function));
  return 0;
}

// Undoes an operation that Apply completed.
void Revert(Operation* op, const std::vector<Mapping>& maps) RTC_REQUIRES(g_mutex) {
  const Hook& h = op->hook;
  if (op->attach) {
    WriteCode(h.patch, h.patched, h.original, h.patch_size, maps);
    SetRelayTarget(h.slot, h.trampoline());
    StoreTarget(op->target, op->previous_target);
    Retire(h);  // its code may have run
    return;
  }
  if (op->restored_bytes)
    WriteCode(h.patch, h.original, h.patched, h.patch_size, maps);
  SetRelayTarget(h.slot, h.detour);
  StoreTarget(op->target, op->previous_target);
}

long Commit(Transaction* tx) {
  long injected = 0;
  if (g_fail_next_commit.load() != 0 && g_commits_before_failure.load() > 0)
    g_commits_before_failure.fetch_sub(1);
  else
    injected = g_fail_next_commit.exchange(0);
  if (tx->pending_error)
    return tx->pending_error;
  if (tx->operations.empty())
    return injected;

  State& state = GetState();
  platform::MutexLock lock(&g_mutex);
  const std::vector<Mapping> maps = ReadMappings();
  const size_t count = tx->operations.size();
  for (size_t i = 0; i < count; ++i) {
    long error = Apply(&tx->operations[i], maps, i + 1 == count ? injected : 0);
    if (error) {
      while (i-- > 0)
        Revert(&tx->operations[i], maps);
      return error;
    }
  }

  for (Operation& op : tx->operations) {
    if (op.attach) {
      state.hooks.push_back(op.hook);
      continue;
    }
    for (size_t i = 0; i < state.hooks.size(); ++i) {
      if (state.hooks[i].slot == op.hook.slot) {
        state.hooks.erase(state.hooks.begin() + static_cast<long>(i));
        break;
      }
    }
    if (op.restored_bytes)
      Retire(op.hook);
  }
  return 0;
}

// The checks Attach and Detach share: a transaction, non-null arguments, and
// a function not yet in this transaction.
long CheckOperation(void** target, void* detour) {
  if (!t_transaction)
    return Fail(kHookErrorInvalidOperation);
  if (!target || !*target || !detour)
    return FailOperation(kHookErrorInvalidParameter);
  for (const Operation& op : t_transaction->operations) {
    if (op.target == target || *op.target == *target)
      return FailOperation(kHookErrorInvalidParameter);
  }
  return 0;
}

long Queue(bool attach, void** target, void* detour) {
  Operation op;
  op.attach = attach;
  op.target = target;
  op.detour = reinterpret_cast<uintptr_t>(detour);
  t_transaction->operations.push_back(op);
  return 0;
}

}  // namespace

long TransactionBegin() {
  if (t_transaction)
    return Fail(kHookErrorInvalidOperation);
  t_transaction = new Transaction();
  return 0;
}

long UpdateThread(void* thread) {
  (void)thread;
  if (!t_transaction)
    return Fail(kHookErrorInvalidOperation);
  return 0;
}

long Attach(void** target, void* detour) {
  if (long error = CheckOperation(target, detour))
    return error;
  // Early answer for code that cannot be hooked; the commit decides again on
  // the code as it is then. The lock keeps commits from writing meanwhile.
  platform::MutexLock lock(&g_mutex);
  const std::vector<Mapping> maps = ReadMappings();
  size_t readable;
  if (!Readable(maps, reinterpret_cast<uintptr_t>(*target), &readable))
    return FailOperation(kHookErrorInvalidParameter);
  Prologue prologue;
  if (long error = AnalyzePrologue(static_cast<const uint8_t*>(*target), readable, kNearPatchSize,
                                   &prologue))
    return FailOperation(error);
  return Queue(true, target, detour);
}

long Detach(void** target, void* detour) {
  if (long error = CheckOperation(target, detour))
    return error;
  bool known;
  {
    platform::MutexLock lock(&g_mutex);
    known = FindHook(reinterpret_cast<uintptr_t>(*target), reinterpret_cast<uintptr_t>(detour));
  }
  if (!known)
    return FailOperation(kHookErrorInvalidParameter);
  return Queue(false, target, detour);
}

long TransactionCommit() {
  Transaction* tx = t_transaction;
  if (!tx)
    return Fail(kHookErrorInvalidOperation);
  t_transaction = nullptr;
  long result = Commit(tx);
  delete tx;
  return result ? Fail(result) : 0;
}

long TransactionAbort() {
  Transaction* tx = t_transaction;
  if (!tx)
    return Fail(kHookErrorInvalidOperation);
  t_transaction = nullptr;
  delete tx;
  return 0;
}

void FailNextCommitForTest(long code, int commits_before) {
  g_commits_before_failure.store(commits_before);
  g_fail_next_commit.store(code);
}

}  // namespace vesk::hook
