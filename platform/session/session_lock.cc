#include "platform/session/session_lock.h"

#include <gio/gio.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace vesk::platform {
namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 2000;

class LogindSessionLock : public SessionLockSource {
 public:
  LogindSessionLock() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // A connection of our own, so its signals come to our context only.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (bus_) {
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      FindSession();
    }
    if (error)
      g_error_free(error);
    g_main_context_pop_thread_default(context_);
  }

  ~LogindSessionLock() override {
    if (loop_) {
      // Quit from inside the loop, so a loop that has not begun yet ends too.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      if (thread_.joinable())
        thread_.join();
    }
    if (subscription_ && bus_)
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (loop_)
      g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::optional<bool> QueryLocked() override {
    if (!bus_ || session_.empty())
      return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kLogin1, session_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!reply)
      return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> locked;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      locked = g_variant_get_boolean(value) != FALSE;
    if (value)
      g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
  }

  bool Watch(std::function<void(bool locked)> changed) override {
    if (!bus_ || session_.empty() || loop_)
      return false;
    changed_ = std::move(changed);
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kLogin1, "org.freedesktop.DBus.Properties", "PropertiesChanged", session_.c_str(),
        kSessionInterface, G_DBUS_SIGNAL_FLAGS_NONE, &LogindSessionLock::OnPropertiesChanged, this,
        nullptr);
    g_main_context_pop_thread_default(context_);
    last_ = QueryLocked();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return true;
  }

  bool ready() const { return bus_ && !session_.empty(); }

 private:
  // The session object of this process; logind's "auto" session when the
  // process belongs to none (a service started for the user).
  void FindSession() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kLogin1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      session_ = path ? path : "";
      g_variant_unref(reply);
    }
    if (session_.empty())
      session_ = "/org/freedesktop/login1/session/auto";
    if (!QueryLocked())
      session_.clear();  // nothing to watch there
  }

  static void OnPropertiesChanged(GDBusConnection*,
                                  const gchar*,
                                  const gchar*,
                                  const gchar*,
                                  const gchar*,
                                  GVariant* parameters,
                                  gpointer self) {
    static_cast<LogindSessionLock*>(self)->PropertiesChanged(parameters);
  }

  void PropertiesChanged(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
      return;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
    std::optional<bool> locked;
    gboolean value = FALSE;
    if (changed && g_variant_lookup(changed, "LockedHint", "b", &value))
      locked = value != FALSE;
    for (const gchar** name = invalidated; !locked && name && *name; ++name)
      if (g_strcmp0(*name, "LockedHint") == 0)
        locked = QueryLocked();
    if (changed)
      g_variant_unref(changed);
    g_free(invalidated);
    if (locked && locked != last_) {
      last_ = locked;
      changed_(*locked);
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
  guint subscription_ = 0;
  std::thread thread_;
  std::function<void(bool)> changed_;
  std::optional<bool> last_;
};

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
SessionLockFactory& Factory() {
  static SessionLockFactory f;
  return f;
}

}  // namespace

std::unique_ptr<SessionLockSource> MakeLogindSessionLock() {
  return std::make_unique<LogindSessionLock>();
}

void SetSessionLockFactoryForTests(SessionLockFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

std::unique_ptr<SessionLockSource> MakeSessionLockSource() {
  {
    std::lock_guard lock(FactoryMutex());
    if (Factory())
      return Factory()();
  }
  return MakeLogindSessionLock();
}

}  // namespace vesk::platform
