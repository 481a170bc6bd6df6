#pragma once

// The notification-area icon and its balloons on a Linux desktop, the way
// the desktops show them: the icon is a StatusNotifierItem on the session
// bus (org.kde.StatusNotifierItem, registered with the panel's
// org.kde.StatusNotifierWatcher), and a balloon is a notice of the
// notification server (org.freedesktop.Notifications). It is the tray host
// of the shell layer: Shell_NotifyIcon keeps its records and tells it what
// changed. What the desktop does with the icon comes back to the icon's
// window as the callback message, shaped as with notification-icon version
// 4 (lParam: the mouse message in the low word, the icon id in the high
// word; wParam: the point, x in the low word, y in the high word):
//   Activate (a click)      -> WM_LBUTTONDBLCLK (the icon's "open")
//   ContextMenu(x, y)       -> WM_CONTEXTMENU at (x, y)
//   a balloon's default action (a click on the notice) -> NIN_BALLOONUSERCLICK
// Without a panel host or a notification server on the bus the records stay
// what a person has, and that is logged once. GDBus runs on a thread of its
// own; every call here is thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gfx/gfx.h"
#include "platform/shell/shell.h"

namespace vesk::platform {

class DesktopTray : public TrayHost {
 public:
  struct Options {
    // The session bus; empty: DBUS_SESSION_BUS_ADDRESS, else the user's bus
    // socket in $XDG_RUNTIME_DIR (a bus is never started for us).
    std::string bus_address;
    std::string id = "vesk";     // the item's Id
    std::string title = "Vesk";  // its Title, the tooltip's title, the notices' application
    // The picture of an icon resource (the records hold resource ids).
    std::function<std::optional<gfx::Surface>(int icon)> icon_image;
    // A notice's time-out in milliseconds (-1: the server's own).
    int balloon_timeout_ms = -1;
    // Where the back end's few lines go (the first failure of each kind).
    std::function<void(const std::string&)> log;
  };

  // Connects to the bus; null (logged) when there is no session bus.
  static std::unique_ptr<DesktopTray> Start(Options options);
  ~DesktopTray() override;

  // TrayHost.
  void IconChanged(const NotifyIconState& state) override;
  void Balloon(const NotifyIconState& state,
               const std::u16string& title,
               const std::u16string& text) override;

  // This item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>").
  std::string item_name() const;
  // True once a watcher has taken the item's registration.
  bool registered() const;

 private:
  class Impl;
  explicit DesktopTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform
