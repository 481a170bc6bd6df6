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

GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool RequestName(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  if (!r)
    return false;
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  return answer == 1;  // the primary owner
}

}  // namespace

FakeDesktopBus::FakeDesktopBus() : FakeDesktopBus(Options()) {}
FakeDesktopBus::FakeDesktopBus(Options options) : options_(options) {}

FakeDesktopBus::~FakeDesktopBus() {
  if (loop_) {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  for (GDBusConnection* c : {bus_, panel_})
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
}

bool FakeDesktopBus::Start() {
  if (!daemon_.Start())
    return false;
  address_ = daemon_.address();
  panel_ = Connect(address_);
  if (!panel_)
    return false;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return started_; });
  return ready_;
}

void FakeDesktopBus::Run() {
  g_main_context_push_thread_default(context_);
  bus_ = Connect(address_);
  bool ok = bus_ != nullptr;
  if (ok) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeDesktopBus::OnMethod, &FakeDesktopBus::OnGetProperty, nullptr, {}};
    if (options_.watcher) {
      ok = ok &&
           g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                             &vtable, this, nullptr, nullptr) != 0;
      ok = ok && RequestName(bus_, "org.kde.StatusNotifierWatcher");
    }
    if (options_.notification_server) {
      ok = ok && g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                                   info->interfaces[1], &vtable, this, nullptr,
                                                   nullptr) != 0;
      ok = ok && RequestName(bus_, "org.freedesktop.Notifications");
    }
    g_dbus_node_info_unref(info);
  }
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    ready_ = ok;
  }
  changed_.notify_all();
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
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
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(item);
    }
    self->changed_.notify_all();
    g_dbus_connection_emit_signal(self->bus_, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "Notify") {
    Notice n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &n.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &n.timeout);
    n.app_name = app;
    n.app_icon = icon;
    n.summary = summary;
    n.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action))
      n.actions.push_back(action);
    const gchar* hint = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &hint, &value)) {
      n.hints.push_back(hint);
      if (std::string(hint) == "image-data" &&
          g_variant_is_of_type(value, G_VARIANT_TYPE("(iiibiiay)")))
        g_variant_get_child(value, 0, "i", &n.image_width),
            g_variant_get_child(value, 1, "i", &n.image_height);
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      std::lock_guard lock(self->mutex_);
      n.id = self->next_id_++;
      self->notices_.push_back(n);
    }
    self->changed_.notify_all();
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
    std::lock_guard lock(self->mutex_);
    for (const std::string& item : self->items_)
      g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (name == "IsStatusNotifierHostRegistered")
    return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

bool FakeDesktopBus::WaitFor(const std::function<bool()>& done, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

std::vector<std::string> FakeDesktopBus::Items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

bool FakeDesktopBus::WaitForItems(size_t count, int timeout_ms) const {
  return WaitFor([&] { return items_.size() >= count; }, timeout_ms);
}

GVariant* FakeDesktopBus::ItemProperty(const std::string& item, const std::string& name) const {
  GVariant* reply = g_dbus_connection_call_sync(
      panel_, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  if (!reply)
    return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

bool FakeDesktopBus::CallItem(const std::string& item,
                              const std::string& method,
                              int x,
                              int y) const {
  GVariant* reply = g_dbus_connection_call_sync(
      panel_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method.c_str(),
      g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  if (!reply)
    return false;
  g_variant_unref(reply);
  return true;
}

std::vector<Notice> FakeDesktopBus::Notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

bool FakeDesktopBus::WaitForNotices(size_t count, int timeout_ms) const {
  return WaitFor([&] { return notices_.size() >= count; }, timeout_ms);
}

void FakeDesktopBus::InvokeAction(uint32_t id, const std::string& action) {
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked",
                                g_variant_new("(us)", id, action.c_str()), nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

}  // namespace vesk::desktop_bus
