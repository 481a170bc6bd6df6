#include "agent/window/x11_display.h"

#include <cstdlib>
#include <cstring>

#include "common/src/logger.h"
#include "platform/window_x11/x11_backend.h"
#include "rtc/base/thread.h"
#include "rtc/base/ui_loop.h"

namespace vesk::window {
namespace {

platform::X11Backend* g_x11 = nullptr;
rtc::UiLoop* g_loop = nullptr;  // the loop that reads the display
int g_watch = -1;
uintptr_t g_timer = 0;

// Xlib may have read events off the connection while waiting for a reply;
// those do not make the descriptor readable again, so they are also picked
// up every few milliseconds.
void DispatchQueued(HWND, uint32_t, uintptr_t, uint32_t) {
  if (g_x11)
    g_x11->Dispatch();
}

// The loop's watch of the display and its dispatch timer.
void StopReading() {
  if (g_watch >= 0)
    g_loop->UnwatchFd(g_watch);
  if (g_timer)
    rtc::KillTimer(nullptr, g_timer);
  g_watch = -1;
  g_timer = 0;
}

}  // namespace

bool UsingX11Display() {
  return g_x11 != nullptr;
}

void StopUsingX11Display() {
  if (!g_x11)
    return;
  // The loop's watch and timer go before the back end they call.
  StopReading();
  g_x11 = nullptr;
  g_loop = nullptr;
  g_watch = -1;
  g_timer = 0;
  platform::SetMenuHost(nullptr);
  platform::SetWindowBackend(nullptr);
}

bool UseX11DisplayWhenThere(std::function<void()> on_display_lost) {
  StopUsingX11Display();
  const char* display = std::getenv("DISPLAY");
  const char* mode = std::getenv("VESK_WINDOW");
  if (!display || !*display || (mode && std::strcmp(mode, "headless") == 0))
    return false;
  auto backend = platform::X11Backend::Open();
  if (!backend)
    return false;
  platform::X11Backend* x11 = backend.get();
  rtc::Thread* ui = rtc::Thread::Current();
  // Called inside the X call that found the connection gone: the rest waits
  // for the loop.
  x11->set_on_display_lost(
      [ui, on_display_lost = std::move(on_display_lost)](const std::string& reason) {
        LOG_MAIN << "Error: " << reason;
        if (!ui)
          return;
        ui->PostTask(RTC_FROM_HERE, [x11 = g_x11, on_display_lost] {
          if (x11 && x11 == g_x11)
            StopReading();
          if (on_display_lost)
            on_display_lost();
        });
      });
  platform::SetWindowBackend(std::move(backend));
  platform::SetMenuHost(x11);  // the menus are drawn on the display too
  g_loop = rtc::UiLoop::Current();
  g_watch = g_loop->WatchFd(x11->fd(), [x11] { x11->Dispatch(); });
  g_x11 = x11;
  g_timer = rtc::SetTimer(nullptr, 0, 30, &DispatchQueued);
  x11->Dispatch();
  return true;
}

}  // namespace vesk::window
