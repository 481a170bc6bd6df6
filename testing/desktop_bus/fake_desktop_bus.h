#pragma once

// Stand-ins of what a desktop session offers on its session bus, on a
// private dbus-daemon of the test: the panel's StatusNotifierItem watcher
// (org.kde.StatusNotifierWatcher: it records the items that register and
// can read their properties and click them as a panel does) and the
// notification server (org.freedesktop.Notifications: it records every
// notice and can click one). Each can be left out, as on a desktop without
// it. GDBus on a thread of its own; every call is thread-safe.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/glib/glib_ptr.h"
#include "testing/desktop_bus/private_bus.h"

namespace vesk::desktop_bus {

struct Notice {
  uint32_t id = 0;
  std::string app_name;
  uint32_t replaces_id = 0;
  std::string app_icon, summary, body;
  std::vector<std::string> actions;
  std::vector<std::string> hints;         // the hint names
  int image_width = 0, image_height = 0;  // of "image-data"
  int32_t timeout = 0;
};

class FakeDesktopBus {
 public:
  struct Options {
    bool watcher = true;
    bool notification_server = true;
    bool body_markup = true;
  };
  FakeDesktopBus();
  explicit FakeDesktopBus(Options options);
  ~FakeDesktopBus();

  // Starts dbus-daemon and the services; false when it cannot.
  bool Start();
  // The bus's address (for DBUS_SESSION_BUS_ADDRESS).
  const std::string& address() const { return address_; }

  // ---- the watcher ----
  // The bus names (or paths) of the registered items, in order.
  std::vector<std::string> Items() const;
  bool WaitForItems(size_t count, int timeout_ms) const;
  // A property of a registered item, read as a panel reads it (empty when
  // the call fails).
  platform::GVariantPtr ItemProperty(const std::string& item, const std::string& name) const;
  // Calls one of the item's methods ("Activate", "ContextMenu", ...) with (x, y).
  bool CallItem(const std::string& item, const std::string& method, int x, int y) const;

  // ---- the notification server ----
  std::vector<Notice> Notices() const;
  bool WaitForNotices(size_t count, int timeout_ms) const;
  // Clicks a notice (emits ActionInvoked with `action`).
  void InvokeAction(uint32_t id, const std::string& action);

 private:
  void Run();
  static void OnMethod(GDBusConnection*,
                       const gchar* sender,
                       const gchar* path,
                       const gchar* interface,
                       const gchar* method,
                       GVariant* parameters,
                       GDBusMethodInvocation* invocation,
                       gpointer self);
  static GVariant* OnGetProperty(GDBusConnection*,
                                 const gchar*,
                                 const gchar*,
                                 const gchar*,
                                 const gchar* property,
                                 GError**,
                                 gpointer self);
  bool WaitFor(const std::function<bool()>& done, int timeout_ms) const;

  Options options_;
  PrivateBus daemon_;
  std::string address_;
  platform::GMainContextPtr context_;
  platform::GMainLoopPtr loop_;
  platform::GDBusConnectionPtr bus_;    // the services' connection
  platform::GDBusConnectionPtr panel_;  // a second client, the panel's calls
  std::thread thread_;

  mutable platform::Mutex mutex_;
  mutable platform::ConditionVariable changed_;
  bool started_ RTC_GUARDED_BY(mutex_) = false;
  bool ready_ RTC_GUARDED_BY(mutex_) = false;
  std::vector<std::string> items_ RTC_GUARDED_BY(mutex_);
  std::vector<Notice> notices_ RTC_GUARDED_BY(mutex_);
  uint32_t next_id_ RTC_GUARDED_BY(mutex_) = 1;
};

}  // namespace vesk::desktop_bus
