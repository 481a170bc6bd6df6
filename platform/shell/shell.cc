#include "platform/shell/shell.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/window/window.h"

namespace vesk::platform {

struct MenuObject {
  std::vector<MenuItem> items;
};

namespace {

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
struct Shown {
  HMENU menu = nullptr;
  HWND owner = nullptr;
};
Shown& ShownState() {
  static Shown s;
  return s;
}
std::atomic<MenuHost*> g_menu_host{nullptr};

NotifyIconState& Icon() {
  static NotifyIconState s;
  return s;
}

MenuItem* FindItem(HMENU menu, uintptr_t id) {
  if (!menu)
    return nullptr;
  for (MenuItem& item : menu->items) {
    if (!(item.flags & MF_POPUP) && !(item.flags & MF_SEPARATOR) && item.id == id)
      return &item;
    if (item.flags & MF_POPUP)
      if (MenuItem* found = FindItem(item.submenu, id))
        return found;
  }
  return nullptr;
}

}  // namespace

HMENU CreatePopupMenu() {
  return new MenuObject();
}

bool DestroyMenu(HMENU menu) {
  if (!menu)
    return false;
  bool shown = false;
  {
    std::lock_guard lock(Mutex());
    shown = ShownState().menu == menu;
    if (shown)
      ShownState() = {};
  }
  if (MenuHost* host = g_menu_host; host && shown)
    host->HideMenu();
  std::lock_guard lock(Mutex());
  delete menu;
  return true;
}

bool AppendMenu(HMENU menu, uint32_t flags, uintptr_t id, const char16_t* text) {
  if (!menu)
    return false;
  std::lock_guard lock(Mutex());
  MenuItem item;
  item.flags = flags;
  if (flags & MF_POPUP)
    item.submenu = reinterpret_cast<HMENU>(id);
  else
    item.id = id;
  if (text)
    item.text = text;
  menu->items.push_back(std::move(item));
  return true;
}

bool ModifyMenu(HMENU menu, uint32_t item_id, uint32_t flags, uintptr_t id, const char16_t* text) {
  std::lock_guard lock(Mutex());
  MenuItem* item = FindItem(menu, item_id);
  if (!item)
    return false;
  item->flags = flags;
  item->id = id;
  item->text = text ? text : u"";
  return true;
}

std::vector<MenuItem> GetMenuItems(HMENU menu) {
  std::lock_guard lock(Mutex());
  return menu ? menu->items : std::vector<MenuItem>();
}

std::optional<MenuItem> FindMenuItem(HMENU menu, uintptr_t id) {
  std::lock_guard lock(Mutex());
  if (MenuItem* item = FindItem(menu, id))
    return *item;
  return std::nullopt;
}

void SetMenuHost(MenuHost* host) {
  g_menu_host = host;
}

MenuHost* GetMenuHost() {
  return g_menu_host;
}

bool TrackPopupMenu(HMENU menu, uint32_t, int x, int y, int, HWND owner, const void*) {
  if (!menu)
    return false;
  {
    std::lock_guard lock(Mutex());
    ShownState() = {menu, owner};
  }
  if (MenuHost* host = g_menu_host)
    host->ShowMenu(menu, x, y, owner);
  return true;
}

HMENU ShownMenu() {
  std::lock_guard lock(Mutex());
  return ShownState().menu;
}

bool PickMenuItem(uintptr_t id) {
  HWND owner;
  {
    std::lock_guard lock(Mutex());
    MenuItem* item = FindItem(ShownState().menu, id);
    if (!item || (item->flags & MF_DISABLED))
      return false;
    owner = ShownState().owner;
    ShownState() = {};
  }
  if (MenuHost* host = g_menu_host)
    host->HideMenu();
  return PostWindowMessage(owner, WM_COMMAND, id, 0);
}

void DismissMenu() {
  {
    std::lock_guard lock(Mutex());
    ShownState() = {};
  }
  if (MenuHost* host = g_menu_host)
    host->HideMenu();
}

void CopyNotifyText(char16_t* field, size_t capacity, std::u16string_view text) {
  size_t n = std::min(text.size(), capacity - 1);
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] < 0xDC00)
    --n;  // never half a surrogate pair
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
  field[n] = 0;
}

bool Shell_NotifyIcon(uint32_t message, const NOTIFYICONDATA* d) {
  if (!d)
    return false;
  std::lock_guard lock(Mutex());
  NotifyIconState& s = Icon();
  switch (message) {
    case NIM_ADD:
      if (s.present)
        return false;
      s.present = true;
      s.hwnd = d->hWnd;
      [[fallthrough]];
    case NIM_MODIFY:
      if (!s.present)
        return false;
      if (d->uFlags & NIF_MESSAGE)
        s.callback_message = d->uCallbackMessage;
      if (d->uFlags & NIF_ICON)
        s.icon = d->hIcon;
      if (d->uFlags & NIF_INFO)
        s.balloons.push_back({d->szInfoTitle, d->szInfo});
      return true;
    case NIM_DELETE:
      if (!s.present)
        return false;
      s = NotifyIconState{};
      return true;
    default:
      return false;
  }
}

NotifyIconState GetNotifyIconState() {
  std::lock_guard lock(Mutex());
  return Icon();
}

bool ClickNotifyIcon(uint32_t mouse_message) {
  NotifyIconState s = GetNotifyIconState();
  return s.present && PostWindowMessage(s.hwnd, s.callback_message, 11, mouse_message);
}

void ResetShellForTests() {
  std::lock_guard lock(Mutex());
  Icon() = NotifyIconState{};
  ShownState() = {};
}

}  // namespace vesk::platform
