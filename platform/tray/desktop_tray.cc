#include "platform/tray/desktop_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <sys/stat.h>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/strconv.h"
#include "platform/base/xml_escape.h"
#include "platform/glib/glib_ptr.h"
#include "platform/window/window.h"

namespace vesk::platform {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kNoticesName[] = "org.freedesktop.Notifications";
constexpr char kNoticesPath[] = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 3000;
// Ids of our notices kept for their clicks (the oldest go first).
constexpr size_t kKeptNotices = 100;

constexpr char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// The user's session bus, never one started on purpose (autolaunching
// would leave a bus daemon behind for every start without a desktop).
std::string SessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return "unix:path=" + path;
  }
  return {};
}

uint32_t Unpremultiplied(uint32_t premultiplied_argb, int shift) {
  const uint32_t a = premultiplied_argb >> 24;
  const uint32_t c = (premultiplied_argb >> shift) & 0xFF;
  return a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a);
}

// The picture as the item's pixmaps want it: ARGB, a byte each, in this
// order (network order), not premultiplied.
GVariant* IconPixmaps(const std::optional<gfx::Surface>& image) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (image && image->ok()) {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(image->width()) * image->height() * 4);
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x) {
        const uint32_t p = image->Pixel(x, y);
        bytes.push_back(static_cast<uint8_t>(p >> 24));
        bytes.push_back(static_cast<uint8_t>(Unpremultiplied(p, 16)));
        bytes.push_back(static_cast<uint8_t>(Unpremultiplied(p, 8)));
        bytes.push_back(static_cast<uint8_t>(Unpremultiplied(p, 0)));
      }
    g_variant_builder_add(
        &pixmaps, "(ii@ay)", image->width(), image->height(),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
  }
  return g_variant_builder_end(&pixmaps);
}

// The notice's picture (the "image-data" hint): RGBA rows, not premultiplied.
GVariant* NoticeImage(const gfx::Surface& image) {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(image.width()) * image.height() * 4);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const uint32_t p = image.Pixel(x, y);
      bytes.push_back(static_cast<uint8_t>(Unpremultiplied(p, 16)));
      bytes.push_back(static_cast<uint8_t>(Unpremultiplied(p, 8)));
      bytes.push_back(static_cast<uint8_t>(Unpremultiplied(p, 0)));
      bytes.push_back(static_cast<uint8_t>(p >> 24));
    }
  return g_variant_new(
      "(iiibii@ay)", image.width(), image.height(), image.width() * 4, TRUE, 8, 4,
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
}

// Texts of a server that reads markup in the body are escaped, so a notice
// from outside shows as the text it is.
std::string EscapeMarkup(const std::string& text) {
  return XmlEscape(text);
}

LPARAM Pair(int low, int high) {
  return static_cast<LPARAM>((static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) |
                             static_cast<uint16_t>(low));
}

}  // namespace

class DesktopTray::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    item_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    context_.reset(g_main_context_new());
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
  }
  ~Impl() {
    if (thread_.joinable()) {
      Invoke([this] {
        Unexport();
        if (notice_signals_)
          g_dbus_connection_signal_unsubscribe(bus_.get(), notice_signals_);
        if (bus_)
          g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
        g_main_loop_quit(loop_.get());
      });
      thread_.join();
    }
  }

  // Connects on the back end's thread; false when the bus does not answer.
  bool Begin(const std::string& address) {
    Mutex m;
    ConditionVariable cv;
    bool done = false;  // under m
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(context_.get());
      GErrorPtr error;
      bus_.reset(g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, error.Receive()));
      if (bus_) {
        g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
        notice_signals_ = g_dbus_connection_signal_subscribe(
            bus_.get(), kNoticesName, kNoticesName, nullptr, kNoticesPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnNoticeSignal, this, nullptr);
      } else {
        Log("Info: no session bus to show the notification-area icon on (" + GErrorMessage(error) +
            "); it is kept as a record");
      }
      const bool connected = static_cast<bool>(bus_);
      {
        MutexLock lock(&m);
        done = true;
      }
      cv.NotifyAll();
      if (connected)
        g_main_loop_run(loop_.get());
      g_main_context_pop_thread_default(context_.get());
    });
    MutexLock lock(&m);
    while (!done)
      cv.Wait(&m);
    return static_cast<bool>(bus_);
  }

  void Invoke(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_.get(), G_PRIORITY_DEFAULT,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // ---- on the back end's thread from here on ----

  void OnIcon(const NotifyIconState& state) {
    const bool new_icon = state.icon != icon_.icon;
    icon_ = state;
    if (!state.present) {
      Unexport();
      return;
    }
    if (!object_) {
      Export();
      return;
    }
    if (new_icon)
      Emit("NewIcon", nullptr);
  }

  void OnBalloon(const std::u16string& title, const std::u16string& text) {
    if (!capabilities_known_)
      ReadCapabilities();
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The notice's own click ("default") is what a balloon's click is.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", options_.title.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (options_.icon_image)
      if (std::optional<gfx::Surface> image = options_.icon_image(icon_.icon); image && image->ok())
        g_variant_builder_add(&hints, "{sv}", "image-data", NoticeImage(*image));
    std::string body = Utf16ToUtf8(text);
    if (body_markup_)
      body = EscapeMarkup(body);
    g_dbus_connection_call(
        bus_.get(), kNoticesName, kNoticesPath, kNoticesName, "Notify",
        g_variant_new("(susssasa{sv}i)", options_.title.c_str(), 0u, "", Utf16ToUtf8(title).c_str(),
                      body.c_str(), &actions, &hints, options_.balloon_timeout_ms),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &Impl::OnNotified,
        this);
  }

  std::string item_name_;
  std::atomic<bool> registered_{false};

 private:
  void Log(const std::string& line) {
    if (options_.log)
      options_.log(line);
  }

  void Export() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::OnMethod, &Impl::OnGetProperty, nullptr, {}};
    GErrorPtr error;
    object_ = g_dbus_connection_register_object(bus_.get(), kItemPath, info->interfaces[0], &vtable,
                                                this, nullptr, error.Receive());
    if (!object_) {
      Log("Error: the notification-area icon could not be put on the bus: " + GErrorMessage(error));
      return;
    }
    owner_ =
        g_bus_own_name_on_connection(bus_.get(), item_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &Impl::OnNameAcquired, nullptr, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &Impl::OnWatcherAppeared, &Impl::OnWatcherVanished,
                                            this, nullptr);
  }

  void Unexport() {
    if (watch_)
      g_bus_unwatch_name(watch_);
    if (owner_)
      g_bus_unown_name(owner_);
    if (object_)
      g_dbus_connection_unregister_object(bus_.get(), object_);
    watch_ = owner_ = object_ = 0;
    name_owned_ = watcher_present_ = false;
    registered_ = false;
  }

  void Emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, signal,
                                  parameters, nullptr);
  }

  // Registers with the watcher once both the name and the watcher are there.
  void RegisterWhenReady() {
    if (!name_owned_ || !watcher_present_)
      return;
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", item_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           &Impl::OnRegistered, this);
  }

  void ReadCapabilities() {
    capabilities_known_ = true;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kNoticesName, kNoticesPath, kNoticesName, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!reply)
      return;  // the notice itself tells whether a server is there
    GStrvPtr capabilities;
    g_variant_get(reply.get(), "(^as)", capabilities.Receive());
    for (gchar** c = capabilities.get(); c && *c; ++c)
      body_markup_ = body_markup_ || std::string(*c) == "body-markup";
  }

  void PostToIcon(uint32_t mouse_message, int x, int y) {
    if (icon_.present && icon_.hwnd)
      PostWindowMessage(icon_.hwnd, icon_.callback_message, static_cast<WPARAM>(Pair(x, y)),
                        Pair(static_cast<int>(mouse_message), static_cast<int>(icon_.id)));
  }

  static void OnMethod(GDBusConnection*,
                       const gchar*,
                       const gchar*,
                       const gchar*,
                       const gchar* method,
                       GVariant* parameters,
                       GDBusMethodInvocation* invocation,
                       gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    const std::string name = method;
    gint32 x = 0, y = 0;
    if (name == "ContextMenu" || name == "Activate" || name == "SecondaryActivate")
      g_variant_get(parameters, "(ii)", &x, &y);
    if (name == "ContextMenu")
      self->PostToIcon(WM_CONTEXTMENU, x, y);
    else if (name == "Activate")
      self->PostToIcon(WM_LBUTTONDBLCLK, x, y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnGetProperty(GDBusConnection*,
                                 const gchar*,
                                 const gchar*,
                                 const gchar*,
                                 const gchar* property,
                                 GError**,
                                 gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    const std::string name = property;
    const Options& o = self->options_;
    if (name == "Category")
      return g_variant_new_string("ApplicationStatus");
    if (name == "Id")
      return g_variant_new_string(o.id.c_str());
    if (name == "Title")
      return g_variant_new_string(o.title.c_str());
    if (name == "Status")
      return g_variant_new_string("Active");  // also signed out: the way back must show
    if (name == "WindowId")
      return g_variant_new_int32(0);
    if (name == "IconPixmap")
      return IconPixmaps(o.icon_image ? o.icon_image(self->icon_.icon) : std::nullopt);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
      return IconPixmaps(std::nullopt);
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", IconPixmaps(std::nullopt), o.title.c_str(), "");
    if (name == "ItemIsMenu")
      return g_variant_new_boolean(FALSE);
    if (name == "Menu")
      return g_variant_new_object_path("/NO_DBUSMENU");
    return g_variant_new_string("");  // the icon names: none, the pixmaps are the icon
  }

  static void OnNameAcquired(GDBusConnection*, const gchar*, gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    self->name_owned_ = true;
    self->RegisterWhenReady();
  }
  static void OnWatcherAppeared(GDBusConnection*,
                                const gchar*,
                                const gchar*,
                                gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    self->watcher_present_ = true;
    self->RegisterWhenReady();
  }
  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    self->watcher_present_ = false;
    self->registered_ = false;
    if (!self->logged_no_watcher_) {
      self->logged_no_watcher_ = true;
      self->Log(
          "Warning: no notification-area host (org.kde.StatusNotifierWatcher) on the session "
          "bus; the icon is kept as a record until one appears");
    }
  }
  static void OnRegistered(GObject* bus, GAsyncResult* result, gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    GErrorPtr error;
    GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.Receive()));
    self->registered_ = static_cast<bool>(reply);
    if (!reply)
      self->Log("Warning: the notification-area host refused the icon: " + GErrorMessage(error));
  }
  static void OnNotified(GObject* bus, GAsyncResult* result, gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    GErrorPtr error;
    GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.Receive()));
    if (!reply) {
      if (!self->logged_no_server_) {
        self->logged_no_server_ = true;
        self->Log(
            "Warning: no notification server (org.freedesktop.Notifications) took a "
            "notice: " +
            GErrorMessage(error) + "; notices are kept as records");
      }
      return;
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    self->notices_.push_back(id);
    if (self->notices_.size() > kKeptNotices)
      self->notices_.erase(self->notices_.begin());
  }
  static void OnNoticeSignal(GDBusConnection*,
                             const gchar*,
                             const gchar*,
                             const gchar*,
                             const gchar* signal,
                             GVariant* parameters,
                             gpointer self_pointer) {
    auto* self = static_cast<Impl*>(self_pointer);
    if (std::string(signal) != "ActionInvoked" ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
      return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    bool ours = false;
    for (guint32 n : self->notices_)
      ours = ours || n == id;
    if (ours && std::string(action) == "default")
      self->PostToIcon(NIN_BALLOONUSERCLICK, 0, 0);
  }

  Options options_;
  ScopedPtr<GMainContext, g_main_context_unref> context_;
  ScopedPtr<GMainLoop, g_main_loop_unref> loop_;
  // Closed (its last reference) after the thread has ended.
  GDBusConnectionPtr bus_;
  std::thread thread_;
  // The back end's thread only.
  NotifyIconState icon_;
  unsigned object_ = 0, owner_ = 0, watch_ = 0, notice_signals_ = 0;
  bool name_owned_ = false, watcher_present_ = false;
  bool capabilities_known_ = false, body_markup_ = false;
  bool logged_no_watcher_ = false, logged_no_server_ = false;
  std::vector<guint32> notices_;
};

std::unique_ptr<DesktopTray> DesktopTray::Start(Options options) {
  std::string address = options.bus_address.empty() ? SessionBusAddress() : options.bus_address;
  if (address.empty()) {
    if (options.log)
      options.log(
          "Info: no session bus to show the notification-area icon on; it is kept as a "
          "record");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->Begin(address))
    return nullptr;
  return std::unique_ptr<DesktopTray>(new DesktopTray(std::move(impl)));
}

DesktopTray::DesktopTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopTray::~DesktopTray() {
  if (GetTrayHost() == this)
    SetTrayHost(nullptr);
}

void DesktopTray::IconChanged(const NotifyIconState& state) {
  NotifyIconState copy = state;
  copy.balloons.clear();
  impl_->Invoke([impl = impl_.get(), copy] { impl->OnIcon(copy); });
}

void DesktopTray::Balloon(const NotifyIconState&,
                          const std::u16string& title,
                          const std::u16string& text) {
  impl_->Invoke([impl = impl_.get(), title, text] { impl->OnBalloon(title, text); });
}

std::string DesktopTray::item_name() const {
  return impl_->item_name_;
}

bool DesktopTray::registered() const {
  return impl_->registered_;
}

}  // namespace vesk::platform
