#include "testing/desktop_bus/fake_desktop_bus.h"

#include <chrono>

namespace vesk::desktop_bus {
namespace {

constexpr char kXml[] =
    "<node>"
    "<interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/>"
    "</method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/>"
    "</method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface>"
    "<interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "</method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface>"
    "</node>";

platform::GDBusConnectionPtr Connect(const std::string& address) {
  return platform::GDBusConnectionPtr(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

bool RequestName(GDBusConnection* bus, const char* name) {
  const platform::GVariantPtr r(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      nullptr));
  if (!r)
    return false;
  guint32 answer = 0;
  g_variant_get(r.get(), "(u)", &answer);
  return answer == 1;  // the primary owner
}

}  // namespace

FakeDesktopBus::FakeDesktopBus() : FakeDesktopBus(Options()) {}
FakeDesktopBus::FakeDesktopBus(Options options) : options_(options) {}

FakeDesktopBus::~FakeDesktopBus() {
  if (loop_) {
    platform::QuitLoopOn(context_.get(), loop_.get());
    thread_.join();
  }
  for (GDBusConnection* c : {bus_.get(), panel_.get()})
    if (c)
      g_dbus_connection_close_sync(c, nullptr, nullptr);
}

bool FakeDesktopBus::Start() {
  if (!daemon_.Start())
    return false;
  address_ = daemon_.address();
  panel_ = Connect(address_);
  if (!panel_)
    return false;
  context_.reset(g_main_context_new());
  loop_.reset(g_main_loop_new(context_.get(), FALSE));
  thread_ = std::thread([this] { Run(); });
  platform::MutexLock lock(&mutex_);
  while (!started_)
    changed_.Wait(&mutex_);
  return ready_;
}

void FakeDesktopBus::Run() {
  g_main_context_push_thread_default(context_.get());
  bus_ = Connect(address_);
  bool ok = bus_ != nullptr;
  if (ok) {
    const platform::GDBusNodeInfoPtr info(g_dbus_node_info_new_for_xml(kXml, nullptr));
    static const GDBusInterfaceVTable vtable = {
        &FakeDesktopBus::OnMethod, &FakeDesktopBus::OnGetProperty, nullptr, {}};
    if (options_.watcher) {
      ok = ok && g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher",
                                                   info->interfaces[0], &vtable, this, nullptr,
                                                   nullptr) != 0;
      ok = ok && RequestName(bus_.get(), "org.kde.StatusNotifierWatcher");
    }
    if (options_.notification_server) {
      ok = ok && g_dbus_connection_register_object(bus_.get(), "/org/freedesktop/Notifications",
                                                   info->interfaces[1], &vtable, this, nullptr,
                                                   nullptr) != 0;
      ok = ok && RequestName(bus_.get(), "org.freedesktop.Notifications");
    }
  }
  {
    platform::MutexLock lock(&mutex_);
    started_ = true;
    ready_ = ok;
  }
  changed_.NotifyAll();
  g_main_loop_run(loop_.get());
  g_main_context_pop_thread_default(context_.get());
}

void FakeDesktopBus::OnMethod(GDBusConnection*,
                              const gchar* sender,
                              const gchar*,
                              const gchar*,
                              const gchar* method,
                              GVariant* parameters,
                              GDBusMethodInvocation* invocation,
                              gpointer self_pointer) {
  auto* self = static_cast<FakeDesktopBus*>(self_pointer);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item may name itself by its path on the caller's connection.
    std::string item = service && service[0] == '/' ? std::string(sender) : std::string(service);
    {
      platform::MutexLock lock(&self->mutex_);
      self->items_.push_back(item);
    }
    self->changed_.NotifyAll();
    g_dbus_connection_emit_signal(self->bus_.get(), nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "Notify") {
    Notice n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    platform::GVariantIterPtr actions;
    platform::GVariantIterPtr hints;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &n.replaces_id, &icon, &summary, &body,
                  actions.Receive(), hints.Receive(), &n.timeout);
    n.app_name = app;
    n.app_icon = icon;
    n.summary = summary;
    n.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions.get(), "&s", &action))
      n.actions.push_back(action);
    const gchar* hint = nullptr;
    platform::GVariantPtr value;
    while (g_variant_iter_next(hints.get(), "{&sv}", &hint, value.Receive())) {
      n.hints.push_back(hint);
      if (std::string(hint) == "image-data" &&
          g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(iiibiiay)")))
        g_variant_get_child(value.get(), 0, "i", &n.image_width),
            g_variant_get_child(value.get(), 1, "i", &n.image_height);
    }
    {
      platform::MutexLock lock(&self->mutex_);
      n.id = self->next_id_++;
      self->notices_.push_back(n);
    }
    self->changed_.NotifyAll();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    return;
  }
  if (name == "GetCapabilities") {
    const gchar* with_markup[] = {"actions", "body", "body-markup", nullptr};
    const gchar* plain[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(^as)", self->options_.body_markup ? with_markup : plain));
    return;
  }
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake-notices", "test", "1", "1.2"));
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeDesktopBus::OnGetProperty(GDBusConnection*,
                                        const gchar*,
                                        const gchar*,
                                        const gchar*,
                                        const gchar* property,
                                        GError**,
                                        gpointer self_pointer) {
  auto* self = static_cast<FakeDesktopBus*>(self_pointer);
  const std::string name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    platform::MutexLock lock(&self->mutex_);
    for (const std::string& item : self->items_)
      g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (name == "IsStatusNotifierHostRegistered")
    return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

// `done` runs under the lock (each one says so to the analysis).
bool FakeDesktopBus::WaitFor(const std::function<bool()>& done, int timeout_ms) const {
  platform::MutexLock lock(&mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (!changed_.WaitUntil(&mutex_, deadline))
      return done();
  }
  return true;
}

std::vector<std::string> FakeDesktopBus::Items() const {
  platform::MutexLock lock(&mutex_);
  return items_;
}

bool FakeDesktopBus::WaitForItems(size_t count, int timeout_ms) const {
  return WaitFor(
      [&] {
        mutex_.AssertHeld();
        return items_.size() >= count;
      },
      timeout_ms);
}

platform::GVariantPtr FakeDesktopBus::ItemProperty(const std::string& item,
                                                   const std::string& name) const {
  const platform::GVariantPtr reply(g_dbus_connection_call_sync(
      panel_.get(), item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
  platform::GVariantPtr value;
  if (reply)
    g_variant_get(reply.get(), "(v)", value.Receive());
  return value;
}

bool FakeDesktopBus::CallItem(const std::string& item,
                              const std::string& method,
                              int x,
                              int y) const {
  const platform::GVariantPtr reply(g_dbus_connection_call_sync(
      panel_.get(), item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
      method.c_str(), g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      nullptr));
  return reply != nullptr;
}

std::vector<Notice> FakeDesktopBus::Notices() const {
  platform::MutexLock lock(&mutex_);
  return notices_;
}

bool FakeDesktopBus::WaitForNotices(size_t count, int timeout_ms) const {
  return WaitFor(
      [&] {
        mutex_.AssertHeld();
        return notices_.size() >= count;
      },
      timeout_ms);
}

void FakeDesktopBus::InvokeAction(uint32_t id, const std::string& action) {
  g_dbus_connection_emit_signal(bus_.get(), nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
}

}  // namespace vesk::desktop_bus
