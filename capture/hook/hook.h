#pragma once

// Inline function hooks for x86-64, in transactions.
//
// A transaction collects attaches and detaches and applies them together on
// commit: either every change of the transaction takes effect or none does.
// Attaching overwrites the first instruction(s) of the target function with a
// jump to the detour and hands back, through the target pointer, a trampoline
// that runs the overwritten instructions and continues in the original
// function, so the detour can call through to the unhooked code.
//
//   void* real = reinterpret_cast<void*>(&SomeFunction);
//   TransactionBegin();
//   UpdateThread(nullptr);
//   Attach(&real, reinterpret_cast<void*>(&MyDetour));
//   if (TransactionCommit() != 0) { /* not hooked, real unchanged */ }
//   // MyDetour calls reinterpret_cast<decltype(&SomeFunction)>(real)(...)
//
// Every function returns 0 on success, else a Windows error number (below).
// A failing commit also sets the platform last error to the same number.
//
// Transactions belong to the thread that began them; hooks themselves are
// process-wide (the patched code serves every caller in the process).

namespace vesk::hook {

constexpr long kHookErrorNotEnoughMemory = 8;      // no memory within reach of the target
constexpr long kHookErrorInvalidBlock = 9;         // function too short, or code not relocatable
constexpr long kHookErrorInvalidParameter = 87;    // null pointer, unknown hook, duplicate
constexpr long kHookErrorInvalidOperation = 4317;  // no transaction open on this thread

// Opens a transaction on the calling thread; 4317 when one is already open.
long TransactionBegin();

// Accepted for the other threads of the process and a no-op: on Linux the
// threads are not suspended. The patch is written so that a thread running
// the target during the commit sees either the old or the new bytes.
long UpdateThread(void* thread);

// Queues a hook of the function *target. On a successful commit *target is
// replaced by the trampoline (call it to reach the unhooked function).
long Attach(void** target, void* detour);

// Queues the removal of the hook whose trampoline is *target and whose detour
// is detour. On a successful commit the original bytes are back and *target
// is the function again. Trampolines are never freed: a thread may still run
// inside one.
long Detach(void** target, void* detour);

// Applies every queued change, or none of them; ends the transaction either
// way. 4317 without a transaction.
long TransactionCommit();

// Drops the queued changes and ends the transaction; 4317 without one.
long TransactionAbort();

// Makes the next commit on any thread fail with code (after its checks, as
// if writing the patches failed) and change nothing. 0 clears the request.
void FailNextCommitForTest(long code);

}  // namespace vesk::hook
