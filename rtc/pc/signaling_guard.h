#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "rtc/base/location.h"

namespace rtc {

class PeerConnectionImpl;
class Thread;

// What every engine callback needs: where to post, and whether the peer
// connection is still open. Shared with the engine through signal and
// promise user data; read on the signaling thread before anything is called.
struct Guard {
  explicit Guard(Thread* t) : thread(t) {}
  Thread* thread;
  std::atomic<bool> closed{false};
  PeerConnectionImpl* pc = nullptr;  // valid on the signaling thread while !closed
  // Held during each callback, so that an observer may drop its last
  // reference to the peer connection inside one.
  std::weak_ptr<PeerConnectionImpl> self;
};
using GuardRef = std::shared_ptr<Guard>;

// Posts `fn` to the guard's thread; it runs only if the peer connection is
// still open by then. `from` is where the caller posted it.
void PostGuarded(const Location& from, const GuardRef& guard, std::function<void()> fn);

}  // namespace rtc
