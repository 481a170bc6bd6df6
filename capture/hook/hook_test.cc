#include "capture/hook/hook.h"

#include <Zydis/Zydis.h>
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/hook/code_memory.h"
#include "platform/base/last_error.h"
#include "platform/test_support/wait.h"

extern "C" {
int hook_target_plain(int);
int hook_target_endbr(int);
int hook_target_rip_load(int);
int hook_target_rip_lea(int);
int hook_target_endbr_rip(int);
int hook_target_push_rip(int);
int hook_target_jz_short(int);
int hook_target_call(int);
int hook_target_jrcxz(int);
int hook_target_jmp_thunk(int);
int hook_target_off5(int);
int hook_target_off13(int);
int hook_target_long(int);
int hook_target_rip_long(int);
int hook_target_stress(int);
int hook_target_stress_off13(int);
int hook_target_tiny(int);
int hook_target_short_jmp(int);
int hook_target_loop_back(int);
}

namespace vesk::hook {
namespace {

using IntFn = int (*)(int);

std::array<uint8_t, 32> BytesAt(const void* p) {
  std::array<uint8_t, 32> bytes;
  std::memcpy(bytes.data(), p, bytes.size());
  return bytes;
}

// The one detour of the table tests: calls through and marks the result.
std::atomic<void*> g_real{nullptr};
std::atomic<int> g_detour_calls{0};
int AddThousand(int x) {
  g_detour_calls.fetch_add(1);
  return reinterpret_cast<IntFn>(g_real.load())(x) + 1000;
}

// One attach or detach in a transaction of its own; its first failure.
long CommitOne(bool attach, void** target, void* detour) {
  EXPECT_EQ(TransactionBegin(), 0);
  EXPECT_EQ(UpdateThread(nullptr), 0);
  long queued = attach ? Attach(target, detour) : Detach(target, detour);
  long commit = TransactionCommit();
  return queued ? queued : commit;
}
long AttachOne(void** target, void* detour) {
  return CommitOne(true, target, detour);
}
long DetachOne(void** target, void* detour) {
  return CommitOne(false, target, detour);
}

struct Target {
  const char* name;
  IntFn fn;
  int (*expected)(int);
};

const Target kHookable[] = {
    {"plain prologue", hook_target_plain, [](int x) { return x + 7; }},
    {"endbr64", hook_target_endbr, [](int x) { return 3 * x; }},
    {"mov rax,[rip+d]", hook_target_rip_load, [](int x) { return x + 40; }},
    {"lea rax,[rip+d]", hook_target_rip_lea, [](int x) { return x + 50; }},
    {"jz rel8", hook_target_jz_short, [](int x) { return x == 0 ? 2 : x + 1; }},
    {"call rel32", hook_target_call, [](int x) { return 2 * x + 1; }},
    {"jrcxz", hook_target_jrcxz, [](int x) { return x == 0 ? 100 : x + 1; }},
    {"jmp rel32 thunk", hook_target_jmp_thunk, [](int x) { return x + 7; }},
    {"entry at +5", hook_target_off5, [](int x) { return x + 11; }},
    {"entry at +13", hook_target_off13, [](int x) { return x + 13; }},
    {"long", hook_target_long, [](int x) { return x == 0 ? 2 : 2 * x + 3; }},
    // A rip-relative instruction after the first one moved.
    {"endbr64, mov rax,[rip+d]", hook_target_endbr_rip, [](int x) { return x + 40; }},
    {"push rbp, lea rax,[rip+d]", hook_target_push_rip, [](int x) { return x + 50; }},
};

const int kInputs[] = {0, 1, 5, -3, 1234};

// Hooks, calls, calls through, unhooks and compares the bytes; expects the
// patch to begin with expected_patch_opcode (0xE9 near, 0xFF far). The
// trampoline it used goes to *trampoline when given.
void CheckHookCycle(const Target& t, uint8_t expected_patch_opcode, void** trampoline = nullptr) {
  SCOPED_TRACE(t.name);
  const auto before = BytesAt(reinterpret_cast<void*>(t.fn));
  void* real = reinterpret_cast<void*>(t.fn);
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<void*>(&AddThousand)), 0);
  ASSERT_NE(real, reinterpret_cast<void*>(t.fn));
  g_real = real;
  if (trampoline)
    *trampoline = real;

  const size_t skip = before[0] == 0xF3 && before[1] == 0x0F ? 4 : 0;  // endbr64 stays
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.fn)[skip], expected_patch_opcode);
  for (int x : kInputs) {
    g_detour_calls = 0;
    EXPECT_EQ(t.fn(x), t.expected(x) + 1000) << x;
    EXPECT_EQ(g_detour_calls.load(), 1);
    EXPECT_EQ(reinterpret_cast<IntFn>(real)(x), t.expected(x)) << x;
  }

  ASSERT_EQ(DetachOne(&real, reinterpret_cast<void*>(&AddThousand)), 0);
  EXPECT_EQ(real, reinterpret_cast<void*>(t.fn));
  EXPECT_EQ(BytesAt(reinterpret_cast<void*>(t.fn)), before);
  g_detour_calls = 0;
  EXPECT_EQ(t.fn(5), t.expected(5));
  EXPECT_EQ(g_detour_calls.load(), 0);
}

TEST(HookTest, EachPrologueShapeHooksCallsThroughAndRestores) {
  void* first[std::size(kHookable)];
  for (size_t i = 0; i < std::size(kHookable); ++i)
    CheckHookCycle(kHookable[i], 0xE9, &first[i]);
  // Again: each hook gets the trampoline of its first round back, so hooking
  // and unhooking in a loop does not use up memory.
  for (size_t i = 0; i < std::size(kHookable); ++i) {
    void* again = nullptr;
    CheckHookCycle(kHookable[i], 0xE9, &again);
    EXPECT_EQ(again, first[i]) << kHookable[i].name;
  }
}

TEST(HookTest, WithoutNearMemoryTakesTheAbsolutePatchAndAbsoluteForms) {
  SetNoNearSlotsForTest(true);
  void* trampoline = nullptr;
  CheckHookCycle(kHookable[10], 0xFF, &trampoline);  // jz and call from a distant trampoline
  const int64_t distance =
      reinterpret_cast<intptr_t>(trampoline) - reinterpret_cast<intptr_t>(kHookable[10].fn);
  EXPECT_GT(distance > 0 ? distance : -distance, int64_t{1} << 32);
  // Too short for 14 bytes, or rip-relative with nothing in reach.
  for (IntFn fn : {hook_target_plain, hook_target_jz_short}) {
    void* real = reinterpret_cast<void*>(fn);
    const auto before = BytesAt(real);
    EXPECT_EQ(AttachOne(&real, reinterpret_cast<void*>(&AddThousand)), kHookErrorInvalidBlock);
    EXPECT_EQ(BytesAt(reinterpret_cast<void*>(fn)), before);
  }
  void* real = reinterpret_cast<void*>(hook_target_rip_long);
  const auto before = BytesAt(real);
  EXPECT_EQ(AttachOne(&real, reinterpret_cast<void*>(&AddThousand)), kHookErrorNotEnoughMemory);
  EXPECT_EQ(BytesAt(reinterpret_cast<void*>(hook_target_rip_long)), before);
  SetNoNearSlotsForTest(false);
}

TEST(HookTest, RefusesCodeThatCannotBeMoved) {
  for (IntFn fn : {hook_target_tiny, hook_target_short_jmp, hook_target_loop_back}) {
    void* real = reinterpret_cast<void*>(fn);
    const auto before = BytesAt(real);
    ASSERT_EQ(TransactionBegin(), 0);
    EXPECT_EQ(Attach(&real, reinterpret_cast<void*>(&AddThousand)), kHookErrorInvalidBlock);
    // The transaction is spoiled: its commit reports the failure.
    EXPECT_EQ(TransactionCommit(), kHookErrorInvalidBlock);
    EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(kHookErrorInvalidBlock));
    EXPECT_EQ(real, reinterpret_cast<void*>(fn));
    EXPECT_EQ(BytesAt(reinterpret_cast<void*>(fn)), before);
  }
}

TEST(HookTest, CallsOutsideATransaction) {
  void* real = reinterpret_cast<void*>(hook_target_plain);
  void* detour = reinterpret_cast<void*>(&AddThousand);
  EXPECT_EQ(Attach(&real, detour), kHookErrorInvalidOperation);
  EXPECT_EQ(Detach(&real, detour), kHookErrorInvalidOperation);
  EXPECT_EQ(UpdateThread(nullptr), kHookErrorInvalidOperation);
  EXPECT_EQ(TransactionCommit(), kHookErrorInvalidOperation);
  EXPECT_EQ(TransactionAbort(), kHookErrorInvalidOperation);

  ASSERT_EQ(TransactionBegin(), 0);
  EXPECT_EQ(TransactionBegin(), kHookErrorInvalidOperation);
  // Another thread has no transaction of its own.
  long other = 0;
  std::thread([&] { other = Attach(&real, detour); }).join();
  EXPECT_EQ(other, kHookErrorInvalidOperation);
  EXPECT_EQ(TransactionAbort(), 0);
}

TEST(HookTest, BadParameters) {
  void* real = reinterpret_cast<void*>(hook_target_plain);
  void* null_fn = nullptr;
  void* detour = reinterpret_cast<void*>(&AddThousand);
  int data = 0;
  void* not_code = &data;
  ASSERT_EQ(TransactionBegin(), 0);
  EXPECT_EQ(Attach(nullptr, detour), kHookErrorInvalidParameter);
  EXPECT_EQ(Attach(&null_fn, detour), kHookErrorInvalidParameter);
  EXPECT_EQ(Attach(&real, nullptr), kHookErrorInvalidParameter);
  EXPECT_EQ(Attach(&not_code, detour), kHookErrorInvalidParameter);
  EXPECT_EQ(Detach(&real, detour), kHookErrorInvalidParameter);  // not hooked
  EXPECT_EQ(TransactionAbort(), 0);

  ASSERT_EQ(TransactionBegin(), 0);
  void* again = real;
  EXPECT_EQ(Attach(&real, detour), 0);
  EXPECT_EQ(Attach(&again, detour), kHookErrorInvalidParameter);  // twice in one transaction
  EXPECT_EQ(TransactionCommit(), kHookErrorInvalidParameter);
  EXPECT_EQ(real, reinterpret_cast<void*>(hook_target_plain));
}

TEST(HookTest, AbortChangesNothing) {
  void* real = reinterpret_cast<void*>(hook_target_plain);
  const auto before = BytesAt(real);
  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(Attach(&real, reinterpret_cast<void*>(&AddThousand)), 0);
  EXPECT_EQ(TransactionAbort(), 0);
  EXPECT_EQ(real, reinterpret_cast<void*>(hook_target_plain));
  EXPECT_EQ(BytesAt(real), before);
  EXPECT_EQ(hook_target_plain(1), 8);
}

// Second detours, for transactions of several hooks.
std::atomic<void*> g_real_b{nullptr};
int AddTwoThousand(int x) {
  return reinterpret_cast<IntFn>(g_real_b.load())(x) + 2000;
}

TEST(HookTest, FailedCommitRollsBackEveryAttachOfTheTransaction) {
  void* a = reinterpret_cast<void*>(hook_target_plain);
  void* b = reinterpret_cast<void*>(hook_target_endbr);
  const auto a_before = BytesAt(a), b_before = BytesAt(b);

  FailNextCommitForTest(kHookErrorNotEnoughMemory);
  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(Attach(&a, reinterpret_cast<void*>(&AddThousand)), 0);
  ASSERT_EQ(Attach(&b, reinterpret_cast<void*>(&AddTwoThousand)), 0);
  EXPECT_EQ(TransactionCommit(), kHookErrorNotEnoughMemory);
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(kHookErrorNotEnoughMemory));
  // The first attach had been written; it is undone with the failing second.
  EXPECT_EQ(a, reinterpret_cast<void*>(hook_target_plain));
  EXPECT_EQ(b, reinterpret_cast<void*>(hook_target_endbr));
  EXPECT_EQ(BytesAt(a), a_before);
  EXPECT_EQ(BytesAt(b), b_before);
  EXPECT_EQ(hook_target_plain(1), 8);

  // The knob is spent: the same transaction now commits.
  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(Attach(&a, reinterpret_cast<void*>(&AddThousand)), 0);
  ASSERT_EQ(Attach(&b, reinterpret_cast<void*>(&AddTwoThousand)), 0);
  ASSERT_EQ(TransactionCommit(), 0);
  g_real = a;
  g_real_b = b;
  EXPECT_EQ(hook_target_plain(1), 1008);
  EXPECT_EQ(hook_target_endbr(2), 2006);

  // A failing detach leaves both hooks working.
  FailNextCommitForTest(kHookErrorInvalidBlock);
  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(Detach(&a, reinterpret_cast<void*>(&AddThousand)), 0);
  ASSERT_EQ(Detach(&b, reinterpret_cast<void*>(&AddTwoThousand)), 0);
  EXPECT_EQ(TransactionCommit(), kHookErrorInvalidBlock);
  EXPECT_EQ(hook_target_plain(1), 1008);
  EXPECT_EQ(hook_target_endbr(2), 2006);
  EXPECT_EQ(a, g_real.load());

  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(Detach(&a, reinterpret_cast<void*>(&AddThousand)), 0);
  ASSERT_EQ(Detach(&b, reinterpret_cast<void*>(&AddTwoThousand)), 0);
  ASSERT_EQ(TransactionCommit(), 0);
  EXPECT_EQ(BytesAt(a), a_before);
  EXPECT_EQ(BytesAt(b), b_before);

  // An attach that fails before the commit spoils the others with it.
  void* tiny = reinterpret_cast<void*>(hook_target_tiny);
  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(Attach(&a, reinterpret_cast<void*>(&AddThousand)), 0);
  EXPECT_EQ(Attach(&tiny, reinterpret_cast<void*>(&AddTwoThousand)), kHookErrorInvalidBlock);
  EXPECT_EQ(TransactionCommit(), kHookErrorInvalidBlock);
  EXPECT_EQ(BytesAt(a), a_before);
}

TEST(HookTest, SecondHookOnTheSameFunctionChainsAndEitherCanGoFirst) {
  // The inner-first order leaves a pass-through jump in the function: last.
  for (bool inner_first : {false, true}) {
    SCOPED_TRACE(inner_first ? "inner detached first" : "outer detached first");
    void* a = reinterpret_cast<void*>(hook_target_off5);
    void* b = a;
    const auto before = BytesAt(a);
    ASSERT_EQ(AttachOne(&a, reinterpret_cast<void*>(&AddThousand)), 0);
    g_real = a;
    ASSERT_EQ(AttachOne(&b, reinterpret_cast<void*>(&AddTwoThousand)), 0);
    g_real_b = b;
    EXPECT_EQ(hook_target_off5(1), 3012);  // outer, then inner, then the function
    if (inner_first) {
      ASSERT_EQ(DetachOne(&a, reinterpret_cast<void*>(&AddThousand)), 0);
      EXPECT_EQ(hook_target_off5(1), 2012);  // the inner one now passes straight through
      ASSERT_EQ(DetachOne(&b, reinterpret_cast<void*>(&AddTwoThousand)), 0);
    } else {
      ASSERT_EQ(DetachOne(&b, reinterpret_cast<void*>(&AddTwoThousand)), 0);
      EXPECT_EQ(hook_target_off5(1), 1012);
      ASSERT_EQ(DetachOne(&a, reinterpret_cast<void*>(&AddThousand)), 0);
      EXPECT_EQ(BytesAt(reinterpret_cast<void*>(hook_target_off5)), before);
    }
    EXPECT_EQ(hook_target_off5(1), 12);
  }
}

// Stress: one thread keeps calling while another hooks and unhooks. The
// detour calls through the very pointer the commits update.
void* g_stress_real = nullptr;
int MarkStress(int x) {
  return reinterpret_cast<IntFn>(__atomic_load_n(&g_stress_real, __ATOMIC_ACQUIRE))(x) | 0x10000;
}

TEST(HookTest, HookingWhileAnotherThreadRunsTheFunction) {
  const std::pair<IntFn, int> targets[] = {{hook_target_stress, 7}, {hook_target_stress_off13, 9}};
  for (auto [fn, add] : targets) {
    const auto before = BytesAt(reinterpret_cast<void*>(fn));
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, hooked{0}, calls{0};
    std::thread caller([&, fn = fn, add = add] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); i = (i + 1) & 0xFFF) {
        int r = fn(i);
        if ((r & ~0x10000) != i + add)
          wrong.fetch_add(1);
        if (r & 0x10000)
          hooked.fetch_add(1);
        calls.fetch_add(1);
      }
    });
    // Half a second of hooking and unhooking, and on until the caller has run
    // through the hook at least once (a busy machine may not have run it yet).
    const auto start = std::chrono::steady_clock::now();
    auto busy = [&] {
      const auto spent = std::chrono::steady_clock::now() - start;
      return spent < (hooked.load() == 0 ? test::kHangBound : std::chrono::milliseconds(500));
    };
    int cycles = 0;
    while (busy() && (cycles < 20000 || hooked.load() == 0)) {
      __atomic_store_n(&g_stress_real, reinterpret_cast<void*>(fn), __ATOMIC_RELEASE);
      ASSERT_EQ(AttachOne(&g_stress_real, reinterpret_cast<void*>(&MarkStress)), 0);
      std::this_thread::yield();
      ASSERT_EQ(DetachOne(&g_stress_real, reinterpret_cast<void*>(&MarkStress)), 0);
      ++cycles;
    }
    stop = true;
    caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(calls.load(), 0);
    EXPECT_GT(cycles, 0);
    EXPECT_EQ(BytesAt(reinterpret_cast<void*>(fn)), before);
    EXPECT_GT(hooked.load(), 0);
  }
}

}  // namespace
}  // namespace vesk::hook
