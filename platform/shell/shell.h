#pragma once

// Popup menus and the notification-area icon, Win32-shaped. The icon is
// kept as a record the window layer and the tests read (its current image
// and callback and the balloons shown); a tray host (the desktop's
// notification area and notices, platform/tray) shows it where a desktop
// has one. Menus are records too: the menu last
// shown with TrackPopupMenu, whose item a person (or a test) picks with
// PickMenuItem; the pick reaches the owner as WM_COMMAND. A menu host (the
// X11 back end) also draws the shown menu and picks from it. Thread-safe:
// the report window's thread sets balloons too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_messages.h"
#include "platform/window/window.h"

namespace vesk::platform {

// ---- menus -----------------------------------------------------------------------------
struct MenuObject;
using HMENU = MenuObject*;

inline constexpr uint32_t MF_STRING = 0x0000;
inline constexpr uint32_t MF_DISABLED = 0x0002;
inline constexpr uint32_t MF_UNCHECKED = 0x0000;
inline constexpr uint32_t MF_CHECKED = 0x0008;
inline constexpr uint32_t MF_POPUP = 0x0010;
inline constexpr uint32_t MF_SEPARATOR = 0x0800;
inline constexpr uint32_t MF_BYCOMMAND = 0x0000;
inline constexpr uint32_t TPM_LEFTBUTTON = 0x0000;

struct MenuItem {
  uint32_t flags = 0;
  uintptr_t id = 0;
  std::u16string text;
  HMENU submenu = nullptr;
};

HMENU CreatePopupMenu();
bool DestroyMenu(HMENU menu);
// With MF_POPUP `id` is the submenu (HMENU).
bool AppendMenu(HMENU menu, uint32_t flags, uintptr_t id, const char16_t* text);
// Replaces the item with command `item` (searched in submenus too).
bool ModifyMenu(HMENU menu, uint32_t item, uint32_t flags, uintptr_t id, const char16_t* text);
std::vector<MenuItem> GetMenuItems(HMENU menu);
// Finds the item with command `id` (in submenus too).
std::optional<MenuItem> FindMenuItem(HMENU menu, uintptr_t id);
// Shows the menu for `owner` at (x, y) (screen): recorded until an item is
// picked or another menu is shown.
bool TrackPopupMenu(HMENU menu,
                    uint32_t flags,
                    int x,
                    int y,
                    int reserved,
                    HWND owner,
                    const void* rect);
// The menu shown last (null when none is up).
HMENU ShownMenu();
// Picks an enabled item of the shown menu (or of its submenus): the menu
// goes away and the owner gets WM_COMMAND with the id. False when no such
// item is up or it is disabled or a separator.
bool PickMenuItem(uintptr_t id);
void DismissMenu();

// Where a back end draws the menus (the X11 back end does): told when a menu
// is shown and when it goes away (picked, dismissed or replaced). Both calls
// come on the thread that shows and picks menus (the UI thread), never with
// the records' lock held, so the host may pick or dismiss from inside them.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  virtual void ShowMenu(HMENU menu, int x, int y, HWND owner) = 0;
  virtual void HideMenu() = 0;
};
// Null: menus stay records only (the default).
void SetMenuHost(MenuHost* host);
MenuHost* GetMenuHost();

// ---- notification-area icon ------------------------------------------------------------
inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_MODIFY = 1;
inline constexpr uint32_t NIM_DELETE = 2;
inline constexpr uint32_t NIF_MESSAGE = 0x1;
inline constexpr uint32_t NIF_ICON = 0x2;
inline constexpr uint32_t NIF_INFO = 0x10;
inline constexpr uint32_t NIN_BALLOONUSERCLICK = WM_USER + 5;

struct NOTIFYICONDATA {
  HWND hWnd = nullptr;
  uint32_t uID = 0;
  uint32_t uFlags = 0;
  uint32_t uCallbackMessage = 0;
  int hIcon = 0;  // icon resource id
  char16_t szInfo[256] = {};
  char16_t szInfoTitle[64] = {};
  uint32_t dwInfoFlags = 0;
};
// Copies at most `capacity` - 1 units (never splitting a surrogate pair) and ends with NUL.
void CopyNotifyText(char16_t* field, size_t capacity, std::u16string_view text);

bool Shell_NotifyIcon(uint32_t message, const NOTIFYICONDATA* data);

struct NotifyIconState {
  bool present = false;
  HWND hwnd = nullptr;
  uint32_t id = 0;
  uint32_t callback_message = 0;
  int icon = 0;
  struct Balloon {
    std::u16string title, text;
  };
  std::vector<Balloon> balloons;
};
NotifyIconState GetNotifyIconState();
// What the host does on a click: the callback message with the mouse message in lParam.
bool ClickNotifyIcon(uint32_t mouse_message);
// The same as a desktop's tray host sends it (notification-icon version 4):
// lParam the mouse message and the icon id, wParam the point (x, y).
bool ClickNotifyIconAt(uint32_t mouse_message, int x, int y);
// The mouse message and point of a callback message of either form; the
// point is nothing for the older form.
uint32_t NotifyIconMouseMessage(WPARAM w, LPARAM l);
std::optional<POINT> NotifyIconPoint(WPARAM w, LPARAM l);
void ResetShellForTests();

// Where the icon and its balloons are shown on a desktop (the tray back
// end): told of every change of the record and every balloon, never with
// the records' lock held. Setting a host tells it the icon as it stands.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual void IconChanged(const NotifyIconState& state) = 0;
  virtual void Balloon(const NotifyIconState& state,
                       const std::u16string& title,
                       const std::u16string& text) = 0;
};
// Null: the icon stays a record only (the default).
void SetTrayHost(TrayHost* host);
TrayHost* GetTrayHost();

}  // namespace vesk::platform
