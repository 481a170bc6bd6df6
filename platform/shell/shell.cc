#include "platform/shell/shell.h"

#include <algorithm>
#include <atomic>

#include "platform/base/mutex.h"
#include "platform/window/window.h"

namespace vesk::platform {

namespace {
// Every menu's items, the menu on show and the notification icon.
Mutex g_mutex;
}  // namespace

struct MenuObject {
  std::vector<MenuItem> items RTC_GUARDED_BY(g_mutex);
};

namespace {

struct Shown {
  HMENU menu = nullptr;
  HWND owner = nullptr;
};
struct ShellState {
  Shown shown RTC_GUARDED_BY(g_mutex);
  NotifyIconState icon RTC_GUARDED_BY(g_mutex);
};
ShellState& State() {
  static ShellState s;
  return s;
}
std::atomic<MenuHost*> g_menu_host{nullptr};
std::atomic<TrayHost*> g_tray_host{nullptr};

MenuItem* FindItem(HMENU menu, uintptr_t id) RTC_REQUIRES(g_mutex) {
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
    MutexLock lock(&g_mutex);
    shown = State().shown.menu == menu;
    if (shown)
      State().shown = {};
  }
  if (MenuHost* host = g_menu_host; host && shown)
    host->HideMenu();
  MutexLock lock(&g_mutex);
  delete menu;
  return true;
}

bool AppendMenu(HMENU menu, uint32_t flags, uintptr_t id, const char16_t* text) {
  if (!menu)
    return false;
  MutexLock lock(&g_mutex);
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
  MutexLock lock(&g_mutex);
  MenuItem* item = FindItem(menu, item_id);
  if (!item)
    return false;
  item->flags = flags;
  item->id = id;
  item->text = text ? text : u"";
  return true;
}

std::vector<MenuItem> GetMenuItems(HMENU menu) {
  MutexLock lock(&g_mutex);
  return menu ? menu->items : std::vector<MenuItem>();
}

std::optional<MenuItem> FindMenuItem(HMENU menu, uintptr_t id) {
  MutexLock lock(&g_mutex);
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
    MutexLock lock(&g_mutex);
    State().shown = {menu, owner};
  }
  if (MenuHost* host = g_menu_host)
    host->ShowMenu(menu, x, y, owner);
  return true;
}

HMENU ShownMenu() {
  MutexLock lock(&g_mutex);
  return State().shown.menu;
}

bool PickMenuItem(uintptr_t id) {
  HWND owner;
  {
    MutexLock lock(&g_mutex);
    MenuItem* item = FindItem(State().shown.menu, id);
    if (!item || (item->flags & MF_DISABLED))
      return false;
    owner = State().shown.owner;
    State().shown = {};
  }
  if (MenuHost* host = g_menu_host)
    host->HideMenu();
  return PostWindowMessage(owner, WM_COMMAND, id, 0);
}

void DismissMenu() {
  {
    MutexLock lock(&g_mutex);
    State().shown = {};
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
  NotifyIconState now;
  bool icon_changed = false;
  bool balloon = false;
  {
    MutexLock lock(&g_mutex);
    NotifyIconState& s = State().icon;
    switch (message) {
      case NIM_ADD:
        if (s.present)
          return false;
        s.present = true;
        s.hwnd = d->hWnd;
        s.id = d->uID;
        icon_changed = true;
        [[fallthrough]];
      case NIM_MODIFY:
        if (!s.present)
          return false;
        if (d->uFlags & NIF_MESSAGE)
          s.callback_message = d->uCallbackMessage;
        if ((d->uFlags & NIF_ICON) && s.icon != d->hIcon) {
          s.icon = d->hIcon;
          icon_changed = true;
        }
        if (d->uFlags & NIF_INFO) {
          s.balloons.push_back({d->szInfoTitle, d->szInfo});
          balloon = true;
        }
        break;
      case NIM_DELETE:
        if (!s.present)
          return false;
        s = NotifyIconState{};
        icon_changed = true;
        break;
      default:
        return false;
    }
    now = s;
  }
  // The desktop's tray is told outside the lock (it may ask for the state).
  if (TrayHost* host = g_tray_host) {
    if (icon_changed)
      host->IconChanged(now);
    if (balloon)
      host->Balloon(now, now.balloons.back().title, now.balloons.back().text);
  }
  return true;
}

void SetTrayHost(TrayHost* host) {
  g_tray_host = host;
  if (host)
    host->IconChanged(GetNotifyIconState());
}

TrayHost* GetTrayHost() {
  return g_tray_host;
}

bool ClickNotifyIconAt(uint32_t mouse_message, int x, int y) {
  NotifyIconState s = GetNotifyIconState();
  const auto pair = [](int low, int high) {
    return static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16 | static_cast<uint16_t>(low);
  };
  return s.present && PostWindowMessage(s.hwnd, s.callback_message, pair(x, y),
                                        static_cast<LPARAM>(pair(static_cast<int>(mouse_message),
                                                                 static_cast<int>(s.id))));
}

uint32_t NotifyIconMouseMessage(WPARAM, LPARAM l) {
  return static_cast<uint32_t>(l & 0xFFFF);
}

std::optional<POINT> NotifyIconPoint(WPARAM w, LPARAM l) {
  // The version-4 form names the icon in the high word of lParam.
  if (((static_cast<uint32_t>(l) >> 16) & 0xFFFF) == 0)
    return std::nullopt;
  return POINT{static_cast<int16_t>(w & 0xFFFF), static_cast<int16_t>((w >> 16) & 0xFFFF)};
}

NotifyIconState GetNotifyIconState() {
  MutexLock lock(&g_mutex);
  return State().icon;
}

bool ClickNotifyIcon(uint32_t mouse_message) {
  NotifyIconState s = GetNotifyIconState();
  return s.present && PostWindowMessage(s.hwnd, s.callback_message, 11, mouse_message);
}

void ResetShellForTests() {
  MutexLock lock(&g_mutex);
  State().icon = NotifyIconState{};
  State().shown = {};
}

}  // namespace vesk::platform
