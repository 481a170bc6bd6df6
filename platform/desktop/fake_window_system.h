#pragma once

// A scripted desktop for tests: windows with their process, state and
// rectangles, monitors, and a record of every call that changes something
// and of every keyboard input, in order.

#include <map>
#include <string>
#include <vector>

#include "platform/desktop/window_system.h"

namespace vesk::platform::desktop {

class FakeWindowSystem : public WindowSystem {
 public:
  struct Window {
    uint32_t pid = 0;
    bool visible = true;
    bool iconic = false;
    bool has_owner = false;
    bool restorable = true;  // ShowWindow brings it back from iconic
    bool movable = true;     // MoveWindow succeeds
    Rect window;
    Rect client;  // in screen coordinates
  };

  // Adds (or replaces) a window.
  Window& Add(WindowId id, const Window& window) { return windows_[id] = window; }
  Window* Find(WindowId id);
  void Remove(WindowId id) { windows_.erase(id); }
  std::vector<Monitor> monitors;
  WindowId foreground = 0;
  // Where keys go: the window with the focus (0: the foreground window) and
  // whether another client holds a keyboard grab.
  WindowId keyboard_focus = 0;
  bool keyboard_grabbed = false;
  // Calls that act on windows, e.g. "ShowWindow(7,1)", "MoveWindow(7,0,0,640,480)".
  std::vector<std::string> calls;
  // Every SendInput call's inputs.
  std::vector<std::vector<KeyInput>> inputs;

  WindowId FindProcessWindow(uint32_t pid) override;
  bool IsWindow(WindowId window) override;
  bool IsVisible(WindowId window) override;
  bool IsIconic(WindowId window) override;
  uint32_t OwnerPid(WindowId window) override;
  bool ShowWindow(WindowId window, ShowCmd command) override;
  bool GetWindowRect(WindowId window, Rect* rect) override;
  bool GetClientRectOnScreen(WindowId window, Rect* rect) override;
  bool MoveWindow(WindowId window, int32_t x, int32_t y, int32_t width, int32_t height) override;
  std::vector<Monitor> Monitors() override { return monitors; }
  WindowId Foreground() override { return foreground; }
  void SetForeground(WindowId window) override;
  void BringToTop(WindowId window) override;
  void SetFocus(WindowId window) override;
  void SetActive(WindowId window) override;
  void Enable(WindowId window) override;
  void AttachInput(WindowId from, WindowId to, bool attach) override;
  void SendInput(std::span<const KeyInput> inputs) override;
  KeyboardTarget GetKeyboardTarget() override {
    return {keyboard_focus ? keyboard_focus : foreground, keyboard_grabbed};
  }

 private:
  std::map<WindowId, Window> windows_;
};

}  // namespace vesk::platform::desktop
