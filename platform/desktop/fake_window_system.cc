#include "platform/desktop/fake_window_system.h"

#include <string>

namespace vesk::platform::desktop {

namespace {
std::string Id(WindowId id) {
  return std::to_string(id);
}
}  // namespace

FakeWindowSystem::Window* FakeWindowSystem::Find(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

WindowId FakeWindowSystem::FindProcessWindow(uint32_t pid) {
  for (const auto& [id, w] : windows_)
    if (w.pid == pid && w.visible && !w.has_owner)
      return id;
  return 0;
}

bool FakeWindowSystem::IsWindow(WindowId window) {
  return Find(window) != nullptr;
}

bool FakeWindowSystem::IsVisible(WindowId window) {
  const Window* w = Find(window);
  return w && w->visible;
}

bool FakeWindowSystem::IsIconic(WindowId window) {
  const Window* w = Find(window);
  return w && w->iconic;
}

uint32_t FakeWindowSystem::OwnerPid(WindowId window) {
  const Window* w = Find(window);
  return w ? w->pid : 0;
}

bool FakeWindowSystem::ShowWindow(WindowId window, ShowCmd command) {
  calls.push_back("ShowWindow(" + Id(window) + "," + std::to_string(static_cast<int>(command)) +
                  ")");
  Window* w = Find(window);
  if (!w)
    return false;
  const bool was_visible = w->visible;
  if (command == ShowCmd::kHide) {
    w->visible = false;
  } else {
    w->visible = true;
    if (command == ShowCmd::kShowNormal && w->restorable)
      w->iconic = false;
  }
  return was_visible;
}

bool FakeWindowSystem::GetWindowRect(WindowId window, Rect* rect) {
  const Window* w = Find(window);
  if (!w)
    return false;
  *rect = w->window;
  return true;
}

bool FakeWindowSystem::GetClientRectOnScreen(WindowId window, Rect* rect) {
  const Window* w = Find(window);
  if (!w)
    return false;
  *rect = w->client;
  return true;
}

bool FakeWindowSystem::MoveWindow(WindowId window,
                                  int32_t x,
                                  int32_t y,
                                  int32_t width,
                                  int32_t height) {
  calls.push_back("MoveWindow(" + Id(window) + "," + std::to_string(x) + "," + std::to_string(y) +
                  "," + std::to_string(width) + "," + std::to_string(height) + ")");
  Window* w = Find(window);
  if (!w || !w->movable)
    return false;
  const int32_t dx = x - w->window.left;
  const int32_t dy = y - w->window.top;
  w->window = {x, y, x + width, y + height};
  w->client = {w->client.left + dx, w->client.top + dy, w->client.right + dx,
               w->client.bottom + dy};
  return true;
}

void FakeWindowSystem::SetForeground(WindowId window) {
  calls.push_back("SetForeground(" + Id(window) + ")");
  if (Find(window))
    foreground = window;
}

void FakeWindowSystem::BringToTop(WindowId window) {
  calls.push_back("BringToTop(" + Id(window) + ")");
}

void FakeWindowSystem::SetFocus(WindowId window) {
  calls.push_back("SetFocus(" + Id(window) + ")");
}

void FakeWindowSystem::SetActive(WindowId window) {
  calls.push_back("SetActive(" + Id(window) + ")");
}

void FakeWindowSystem::Enable(WindowId window) {
  calls.push_back("Enable(" + Id(window) + ")");
}

void FakeWindowSystem::AttachInput(WindowId from, WindowId to, bool attach) {
  calls.push_back(std::string(attach ? "Attach(" : "Detach(") + Id(from) + "," + Id(to) + ")");
}

void FakeWindowSystem::SendInput(std::span<const KeyInput> in) {
  inputs.emplace_back(in.begin(), in.end());
}

}  // namespace vesk::platform::desktop
