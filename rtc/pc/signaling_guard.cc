#include "rtc/pc/signaling_guard.h"

#include "rtc/base/thread.h"

namespace rtc {

void PostGuarded(const Location& from, const GuardRef& guard, std::function<void()> fn) {
  if (guard->closed.load())
    return;
  guard->thread->PostTask(from, [guard, fn = std::move(fn)] {
    if (guard->closed.load())
      return;
    std::shared_ptr<PeerConnectionImpl> keep = guard->self.lock();
    fn();
  });
}

}  // namespace rtc
