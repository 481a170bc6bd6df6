#include "platform/session/session_lock.h"

#include <gio/gio.h>
#include <unistd.h>

#include <thread>

#include "platform/base/mutex.h"
#include "platform/glib/glib_ptr.h"

namespace vesk::platform {
namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 2000;

class LogindSessionLock : public SessionLockSource {
 public:
  LogindSessionLock() {
    g_main_context_push_thread_default(context_.get());
    // A connection of our own, so its signals come to our context only.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (address) {
      bus_.reset(g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr));
    }
    if (bus_) {
      g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
      FindSession();
    }
    g_main_context_pop_thread_default(context_.get());
  }

  ~LogindSessionLock() override {
    if (loop_) {
      // Quit from inside the loop, so a loop that has not begun yet ends too.
      GSourcePtr quit(g_idle_source_new());
      g_source_set_callback(
          quit.get(),
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_.get(), nullptr);
      g_source_attach(quit.get(), context_.get());
      if (thread_.joinable())
        thread_.join();
    }
    if (subscription_ && bus_)
      g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
    if (bus_)
      g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }

  std::optional<bool> QueryLocked() override {
    if (!bus_ || session_.empty())
      return std::nullopt;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kLogin1, session_.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!reply)
      return std::nullopt;
    GVariantPtr value;
    g_variant_get(reply.get(), "(v)", value.Receive());
    std::optional<bool> locked;
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
      locked = g_variant_get_boolean(value.get()) != FALSE;
    return locked;
  }

  bool Watch(std::function<void(bool locked)> changed) override {
    if (!bus_ || session_.empty() || loop_)
      return false;
    changed_ = std::move(changed);
    g_main_context_push_thread_default(context_.get());
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kLogin1, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        session_.c_str(), kSessionInterface, G_DBUS_SIGNAL_FLAGS_NONE,
        &LogindSessionLock::OnPropertiesChanged, this, nullptr);
    g_main_context_pop_thread_default(context_.get());
    last_ = QueryLocked();
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_.get());
      g_main_loop_run(loop_.get());
      g_main_context_pop_thread_default(context_.get());
    });
    return true;
  }

  bool ready() const { return bus_ && !session_.empty(); }

 private:
  // The session object of this process; logind's "auto" session when the
  // process belongs to none (a service started for the user).
  void FindSession() {
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kLogin1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (reply) {
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      session_ = path ? path : "";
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
    GVariantPtr changed;
    GMallocPtr<const gchar*> invalidated;  // the strings are the message's own
    g_variant_get(parameters, "(&s@a{sv}^a&s)", nullptr, changed.Receive(), invalidated.Receive());
    std::optional<bool> locked;
    gboolean value = FALSE;
    if (changed && g_variant_lookup(changed.get(), "LockedHint", "b", &value))
      locked = value != FALSE;
    for (const gchar** name = invalidated.get(); !locked && name && *name; ++name)
      if (g_strcmp0(*name, "LockedHint") == 0)
        locked = QueryLocked();
    if (locked && locked != last_) {
      last_ = locked;
      changed_(*locked);
    }
  }

  GMainContextPtr context_{g_main_context_new()};
  GMainLoopPtr loop_;
  GDBusConnectionPtr bus_;
  std::string session_;
  guint subscription_ = 0;
  std::thread thread_;
  std::function<void(bool)> changed_;
  std::optional<bool> last_;
};

struct FactoryState {
  Mutex mutex;
  SessionLockFactory factory RTC_GUARDED_BY(mutex);
};
FactoryState& Factory() {
  static FactoryState state;
  return state;
}

}  // namespace

std::unique_ptr<SessionLockSource> MakeLogindSessionLock() {
  return std::make_unique<LogindSessionLock>();
}

void SetSessionLockFactoryForTests(SessionLockFactory factory) {
  MutexLock lock(&Factory().mutex);
  Factory().factory = std::move(factory);
}

std::unique_ptr<SessionLockSource> MakeSessionLockSource() {
  {
    MutexLock lock(&Factory().mutex);
    if (Factory().factory)
      return Factory().factory();
  }
  return MakeLogindSessionLock();
}

}  // namespace vesk::platform
