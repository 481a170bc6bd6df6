#pragma once

// Waiting in tests. A real-time wait in a test bounds a hang; it never checks
// speed (benchmarks measure that). The machine may be busy with a full
// parallel run and builds beside it, or have fewer cores, so a bound is
// generous, and a wait ends as soon as what it waits for holds: a passing
// test takes no longer for it.

#include <chrono>
#include <thread>

namespace vesk::test {

// How long a test waits for something that must come before calling it a
// hang. Under the per-test time-out of CTest, so a hang fails with the
// test's own message.
inline constexpr std::chrono::milliseconds kHangBound{60000};
// The same in milliseconds, for the waits that take a count.
inline constexpr int kHangBoundMs = static_cast<int>(kHangBound.count());

// Checks `done` until it holds or `limit` has passed, running `between` after
// each failed check (a loop's pump, a short sleep). True when `done` held; it
// is checked once more at the deadline, so a step that was slow to be
// scheduled still counts.
template <typename Done, typename Between>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit, Between&& between) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    between();
  }
  return true;
}

// The same, polling every 10 ms.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kHangBound) {
  return WaitUntil(done, limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

}  // namespace vesk::test
