// The session-lock source against a session manager stand-in on a private
// message bus (dbus-daemon), which the source takes for the system bus.

#include "platform/session/session_lock.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/glib/glib_ptr.h"
#include "platform/test_support/wait.h"
#include "testing/desktop_bus/private_bus.h"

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
    if (!daemon_.Start())
      return false;
    context_.reset(g_main_context_new());
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_.get());
      bus_.reset(g_dbus_connection_new_for_address_sync(
          daemon_.address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr));
      bool owned = false;
      if (bus_) {
        GDBusNodeInfoPtr info(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
        static const GDBusInterfaceVTable manager = {
            &SessionManagerStandIn::OnCall, nullptr, nullptr, {}};
        static const GDBusInterfaceVTable session = {
            nullptr, &SessionManagerStandIn::OnGet, nullptr, {}};
        g_dbus_connection_register_object(bus_.get(), "/org/freedesktop/login1",
                                          info->interfaces[0], &manager, this, nullptr, nullptr);
        g_dbus_connection_register_object(bus_.get(), kSessionPath, info->interfaces[1], &session,
                                          this, nullptr, nullptr);
        GVariantPtr r(g_dbus_connection_call_sync(
            bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, test::kHangBoundMs, nullptr, nullptr));
        owned = r != nullptr;
      }
      {
        MutexLock lock(&mutex_);
        owned_ = owned;
        started_ = true;
      }
      started_cv_.NotifyAll();
      g_main_loop_run(loop_.get());
      g_main_context_pop_thread_default(context_.get());
    });
    MutexLock lock(&mutex_);
    while (!started_)
      started_cv_.Wait(&mutex_);
    return owned_;
  }
  ~SessionManagerStandIn() {
    if (loop_) {
      QuitLoopOn(context_.get(), loop_.get());
      thread_.join();
    }
  }
  const std::string& address() const { return daemon_.address(); }

  // Sets the state and tells the bus, as the session manager does.
  void SetLocked(bool locked) {
    locked_ = locked;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    g_dbus_connection_emit_signal(
        bus_.get(), nullptr, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr), nullptr);
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
  }
  // A change that only says the value is stale.
  void InvalidateLocked(bool locked) {
    locked_ = locked;
    const gchar* names[] = {"LockedHint", nullptr};
    g_dbus_connection_emit_signal(
        bus_.get(), nullptr, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(s@a{sv}^as)", "org.freedesktop.login1.Session",
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), names),
        nullptr);
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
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

  desktop_bus::PrivateBus daemon_;  // ends last, after the connection
  GMainContextPtr context_;
  GMainLoopPtr loop_;
  GDBusConnectionPtr bus_;
  std::thread thread_;
  Mutex mutex_;
  ConditionVariable started_cv_;
  bool started_ RTC_GUARDED_BY(mutex_) = false;
  bool owned_ RTC_GUARDED_BY(mutex_) = false;
  std::atomic<bool> locked_{false};
};

class Changes {
 public:
  void Add(bool locked) {
    MutexLock lock(&m_);
    seen_.push_back(locked);
    cv_.NotifyAll();
  }
  // Waits (at most the bound on a hang) until `n` changes were seen.
  std::vector<bool> WaitFor(size_t n) {
    MutexLock lock(&m_);
    const auto deadline = std::chrono::steady_clock::now() + test::kHangBound;
    while (seen_.size() < n && cv_.WaitUntil(&m_, deadline)) {
    }
    return seen_;
  }

 private:
  Mutex m_;
  ConditionVariable cv_;
  std::vector<bool> seen_ RTC_GUARDED_BY(m_);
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
