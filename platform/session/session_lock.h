#pragma once

// Whether the user's session is locked, and word when that changes. The
// desktop's session manager (logind, on the system bus) keeps the lock
// state as the session's LockedHint, which screen lockers set; this watches
// it on a thread of its own and calls back from that thread. Without a bus
// or a session the state is unknown and nothing is called back.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vesk::platform {

class SessionLockSource {
 public:
  virtual ~SessionLockSource() = default;
  // The lock state now; nothing when it cannot be read.
  virtual std::optional<bool> QueryLocked() = 0;
  // Calls `changed` (on another thread) each time the state changes, until
  // the source is destroyed. False when nothing can be watched.
  virtual bool Watch(std::function<void(bool locked)> changed) = 0;
};

// The logind source for the session of this process (the system bus, or
// DBUS_SYSTEM_BUS_ADDRESS when set).
std::unique_ptr<SessionLockSource> MakeLogindSessionLock();

// What MakeSessionLockSource makes (null restores the logind source); tests
// put a fake in its place.
using SessionLockFactory = std::function<std::unique_ptr<SessionLockSource>()>;
void SetSessionLockFactoryForTests(SessionLockFactory factory);
std::unique_ptr<SessionLockSource> MakeSessionLockSource();

}  // namespace vesk::platform
