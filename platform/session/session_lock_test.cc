// The session-lock source against a session manager stand-in on a private
// message bus (dbus-daemon), which the source takes for the system bus.

#include "platform/session/session_lock.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kIntrospection[] =
    "<node>"
    " <interface name='org.freedesktop.login1.Manager'>"
    "  <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' "
    "direction='out'/></method>"
    " </interface>"
    " <interface name='org.freedesktop.login1.Session'>"
    "  <property name='LockedHint' type='b' access='read'/>"
    " </interface>"
    "</node>";
constexpr char kSessionPath[] = "/org/freedesktop/login1/session/_33";

// A private bus and, on it, a session manager with one session whose lock
// state the test sets.
class SessionManagerStandIn {
 public:
  bool Start() {
    int out[2];
    if (pipe(out) != 0)
      return false;
    daemon_ = fork();
    if (daemon_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--print-address=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
      address_.push_back(c);
    close(out[0]);
    if (address_.empty())
      return false;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool owned = false;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(context_);
      bus_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (bus_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable manager = {
            &SessionManagerStandIn::OnCall, nullptr, nullptr, {}};
        static const GDBusInterfaceVTable session = {
            nullptr, &SessionManagerStandIn::OnGet, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info->interfaces[0],
                                          &manager, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus_, kSessionPath, info->interfaces[1], &session, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r)
          g_variant_unref(r);
        std::lock_guard lock(m);
        owned = r != nullptr;
      }
      {
        std::lock_guard lock(m);
        started_ = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started_; });
    return owned;
  }
  ~SessionManagerStandIn() {
    if (loop_) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
      if (bus_)
        g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

  // Sets the state and tells the bus, as the session manager does.
  void SetLocked(bool locked) {
    locked_ = locked;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    g_dbus_connection_emit_signal(
        bus_, nullptr, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  // A change that only says the value is stale.
  void InvalidateLocked(bool locked) {
    locked_ = locked;
    const gchar* names[] = {"LockedHint", nullptr};
    g_dbus_connection_emit_signal(
        bus_, nullptr, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(s@a{sv}^as)", "org.freedesktop.login1.Session",
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), names),
        nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void OnCall(GDBusConnection*,
                     const gchar*,
                     const gchar*,
                     const gchar*,
                     const gchar*,
                     GVariant*,
                     GDBusMethodInvocation* invocation,
                     gpointer) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
  }
  static GVariant* OnGet(GDBusConnection*,
                         const gchar*,
                         const gchar*,
                         const gchar*,
                         const gchar*,
                         GError**,
                         gpointer self) {
    return g_variant_new_boolean(static_cast<SessionManagerStandIn*>(self)->locked_.load());
  }

  pid_t daemon_ = -1;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> locked_{false};
};

class Changes {
 public:
  void Add(bool locked) {
    std::lock_guard lock(m_);
    seen_.push_back(locked);
    cv_.notify_all();
  }
  // Waits (at most 10 s) until `n` changes were seen.
  std::vector<bool> WaitFor(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<bool> seen_;
};

TEST(SessionLock, FollowsTheSessionManagersLockState) {
  if (system("command -v dbus-daemon >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no dbus-daemon";
  SessionManagerStandIn manager;
  ASSERT_TRUE(manager.Start());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", manager.address().c_str(), 1);

  auto source = MakeLogindSessionLock();
  EXPECT_EQ(source->QueryLocked(), std::optional<bool>(false));
  Changes changes;
  ASSERT_TRUE(source->Watch([&](bool locked) { changes.Add(locked); }));
  manager.SetLocked(true);
  EXPECT_EQ(changes.WaitFor(1), std::vector<bool>({true}));
  EXPECT_EQ(source->QueryLocked(), std::optional<bool>(true));
  manager.SetLocked(true);  // no change: no word
  manager.InvalidateLocked(false);
  EXPECT_EQ(changes.WaitFor(2), std::vector<bool>({true, false}));
  source.reset();  // stops watching; the manager may go on
  manager.SetLocked(true);
}

TEST(SessionLock, NoBusMeansAnUnknownState) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vesk-no-bus", 1);
  auto source = MakeLogindSessionLock();
  EXPECT_FALSE(source->QueryLocked());
  EXPECT_FALSE(source->Watch([](bool) {}));
}

}  // namespace
}  // namespace vesk::platform
