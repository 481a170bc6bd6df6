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
// A failing call also sets the platform last error to the same number. An
// Attach or Detach that fails spoils its transaction: the commit then changes
// nothing and returns that first error, so checking the commit result is
// enough.
//
// Transactions belong to the thread that began them; hooks themselves are
// process-wide (the patched code serves every caller in the process). The
// patch is a 5-byte jmp to a relay next to the function (within 2 GB), which
// jumps on to the detour; where no memory that near can be had, a 14-byte
// absolute jump (the function must then be long enough and free of
// rip-relative operands in those bytes, else 9 or 8). A function that begins
// with endbr64 keeps it; the patch follows it.

namespace vesk::hook {

constexpr long kHookErrorAccessDenied = 5;         // code pages cannot be made writable
constexpr long kHookErrorNotEnoughMemory = 8;      // no memory within reach of the target
constexpr long kHookErrorInvalidBlock = 9;         // function too short, or code not relocatable
constexpr long kHookErrorInvalidParameter = 87;    // null pointer, unknown hook, duplicate
constexpr long kHookErrorInvalidOperation = 4317;  // no transaction open on this thread

// Opens a transaction on the calling thread; 4317 when one is already open.
long TransactionBegin();

// Accepted for the other threads of the process and a no-op (4317 without a
// transaction): on Linux the threads are not suspended. The patch is written
// so that a thread entering the target during the commit sees either the old
// or the new bytes (see WriteCode in code_memory.h for the one exception).
long UpdateThread(void* thread);

// Queues a hook of the function *target. On a successful commit *target is
// replaced by the trampoline (call it to reach the unhooked function); it is
// stored before the patch goes live, so the detour never sees the old value.
// 9 when the code cannot be moved (see prologue.h), 87 for null arguments,
// non-executable memory or a function already in this transaction.
long Attach(void** target, void* detour);

// Queues the removal of the hook whose trampoline is *target and whose detour
// is detour (87 when there is none). On a successful commit the relay first
// stops going to the detour, then the original bytes are back and *target is
// the function again. When another hook was put on the same function later,
// its patch stays and this hook's relay just passes through. Trampolines are
// never freed (a thread may still run inside one); hooking the same,
// unchanged code again reuses its trampoline.
long Detach(void** target, void* detour);

// Applies every queued change in order, or none of them (those already
// applied are rolled back when a later one fails); ends the transaction
// either way. 4317 without a transaction.
long TransactionCommit();

// Drops the queued changes and ends the transaction; 4317 without one.
long TransactionAbort();

// Makes the next commit on any thread fail with code and change nothing: its
// changes are checked and applied up to the last, which then fails as if its
// patch could not be written, and the others are rolled back. 0 clears it.
// With `commits_before`, that many commits succeed first.
void FailNextCommitForTest(long code, int commits_before = 0);

}  // namespace vesk::hook
