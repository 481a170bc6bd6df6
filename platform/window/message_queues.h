#pragma once

// The seam between the window layer and the threads' message queues. A
// window's messages travel on the queue of the thread that made it; the
// queues live with the threads' event loops (the UI loop of rtc/base), which
// implement MessageQueues and install it before main. The queues in turn
// deliver a window's messages through WindowThreadId and CallWindowProcedure.

#include <cstdint>

#include "platform/base/win_messages.h"

namespace vesk::platform {

// What the window layer needs of the threads' message queues. Every call may
// come from any thread unless it says otherwise.
class MessageQueues {
 public:
  // Gives the calling thread a queue when it has none yet.
  virtual void AttachCurrentThread() = 0;
  // Posts to the queue of the window's thread; false when `hwnd` names no
  // window or its thread has no queue.
  virtual bool Post(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) = 0;
  // Runs the window procedure on the window's own thread and waits for it.
  virtual LRESULT Send(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) = 0;
  // Asks for WM_PAINT on the queue of the window's thread, or withdraws it.
  virtual void RequestPaint(HWND hwnd) = 0;
  virtual void CancelPaint(HWND hwnd) = 0;
  // Stops the window's timers (on the window's own thread).
  virtual void KillTimers(HWND hwnd) = 0;

 protected:
  ~MessageQueues() = default;
};

// Installs the queues (once, before windows exist). Without them no message
// reaches a window, so no window can be made.
void SetMessageQueues(MessageQueues* queues);

// For the queues. The OS thread id of the thread that owns `hwnd`, 0 when it
// names no window.
uint32_t WindowThreadId(HWND hwnd);
// Calls the window's procedure on the calling thread; 0 when `hwnd` names no
// window.
LRESULT CallWindowProcedure(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);

}  // namespace vesk::platform
