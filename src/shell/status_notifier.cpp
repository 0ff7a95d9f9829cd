/*
 * Publishes a tray icon over D-Bus as a StatusNotifierItem and reports through callbacks_.shown
 * whether a panel displays it. start connects to the bus. connected then publishes the item object
 * (and a DBusMenu when a menu is set), claims a unique bus name and watches for the watcher. Once
 * both the name and the watcher are present, try_register registers the item and check_host asks
 * whether a host is registered. The asynchronous callbacks hold weak pointers and drop results for
 * an item that is gone, decide reports only changes, and a timer gives false when nothing decides
 * in time.
 */
#include "shell/status_notifier.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include "shell/bus_connect.h"

namespace zephyn::shell {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// The Menu property of an item without a menu: a path that names no object.
constexpr const char* kNoMenu = "/NO_DBUSMENU";

// This is the interface the item object answers: method calls go to on_call and property reads to
// property, both bound in the constructor.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Returns a new empty pixmap list, used wherever a property carries no pixels.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

std::atomic<unsigned> g_items{0};  // numbers the items of this process in their bus names

using Weak = std::weak_ptr<StatusNotifierItem>;
// Destroy notifier for the heap-allocated weak pointers handed to GLib as callback data; GLib
// calls it when the name ownership, watch, subscription or source is released.
void free_weak(gpointer data) { delete static_cast<Weak*>(data); }

// Errors that say a call never reached a watcher or was never answered by it, as against a
// watcher's own refusal.
bool unanswered(const GError* error) {
  static constexpr GDBusError kGone[] = {
      G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_REPLY,
      G_DBUS_ERROR_DISCONNECTED,    G_DBUS_ERROR_TIMEOUT,           G_DBUS_ERROR_TIMED_OUT,
      G_DBUS_ERROR_NO_SERVER,
  };
  for (const auto code : kGone)
    if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

}  // namespace

// Each RGBA pixel becomes A, R, G, B bytes, the ARGB32 network-order layout that IconPixmap
// carries; for example, opaque red 255,0,0,255 becomes 255,255,0,0. An invalid image gives an
// empty vector, and bytes past the last whole pixel stay 0.
std::vector<std::uint8_t> argb32_network_order(const Image& image) {
  std::vector<std::uint8_t> out;
  if (!image.valid()) return out;
  const auto& rgba = *image.rgba;
  out.resize(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

StatusNotifierItem::StatusNotifierItem(StatusNotifierOptions options,
                                       StatusNotifierCallbacks callbacks)
    : options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      object_(kIntrospection, std::bind_front(&StatusNotifierItem::on_call, this),
              std::bind_front(&StatusNotifierItem::property, this)) {}

// stop releases the bus objects, and the pixmap is released separately because set_icon sank a
// reference to it.
StatusNotifierItem::~StatusNotifierItem() {
  stop();
  if (pixmap_ != nullptr) g_variant_unref(pixmap_);
}

void StatusNotifierItem::start() {
  if (started_) return;
  started_ = true;
  // Each start gets a fresh cancellable, and cancelling it in stop aborts the pending connect and
  // the watcher calls that pass cancel_.
  cancel_ = g_cancellable_new();
  // The timer is armed before connecting, so a connection that never completes still ends in
  // decide(false).
  arm_decision_timer();
  // The callback holds its own reference, since stop may drop cancel_ before the callback runs.
  GCancellable* attempt = G_CANCELLABLE(g_object_ref(cancel_));
  connect_bus(
      options_.bus_address,
      [weak = weak_from_this(), attempt](Result<GDBusConnection*, std::string> c) {
        auto self = weak.lock();
        // A connection is stale when the item is gone, stopped, or restarted with a new
        // cancellable; such a connection is closed rather than used.
        const bool current =
            self && self->cancel_ == attempt && !g_cancellable_is_cancelled(attempt);
        g_object_unref(attempt);
        if (!current) {
          if (c) close_bus(*c);
          return;
        }
        // A failed connection means no panel can show the item.
        if (!c) return self->decide(false);
        self->connected(*c);
      },
      cancel_);
}

void StatusNotifierItem::stop() {
  if (!started_) return;
  started_ = false;
  // The in-flight calls are aborted, and their callbacks see the cancellation and return without
  // deciding.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  cancel_ = nullptr;
  stop_decision_timer();
  // The subscriptions, name ownership and published objects are released before the connection
  // they belong to is closed.
  if (connection_ != nullptr) {
    if (host_signal_ != 0) g_dbus_connection_signal_unsubscribe(connection_, host_signal_);
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (name_owner_ != 0) g_bus_unown_name(name_owner_);
    object_.withdraw();
    if (dbus_menu_) dbus_menu_->withdraw();
    close_bus(connection_);
  }
  dbus_menu_.reset();
  connection_ = nullptr;
  host_signal_ = watcher_watch_ = name_owner_ = 0;
  name_owned_ = watcher_present_ = false;
  watcher_owner_.clear();
  bus_name_.clear();
  // Clearing the decision lets the next start report its answer even when it repeats the last one.
  shown_.reset();
}

void StatusNotifierItem::connected(GDBusConnection* connection) {
  connection_ = connection;
  // Without the item object there is nothing for a panel to show.
  if (!object_.publish(connection_, std::string(kItemPath))) return decide(false);
  if (menu_) {
    dbus_menu_ = std::make_shared<DBusMenu>(options_.app_name, callbacks_.menu_chosen);
    dbus_menu_->set_menu(menu_);
    // A menu that fails to publish is dropped, so the Menu property falls back to kNoMenu.
    if (!dbus_menu_->publish(connection_, std::string(kItemMenuPath))) dbus_menu_.reset();
  }

  // The name the watcher knows the item by, as panels expect it.
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_items);
  // With DO_NOT_QUEUE, a name that is already taken is reported as lost at once instead of being
  // waited for.
  name_owner_ = g_bus_own_name_on_connection(
      connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
          self->name_owned_ = true;
          self->try_register();
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
          self->name_owned_ = false;
          // Losing the name takes the item off the panel.
          if (self->started_) self->decide(false);
        }
      },
      new Weak(weak_from_this()), free_weak);

  watcher_watch_ = g_bus_watch_name_on_connection(
      connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
          self->watcher_present_ = true;
          self->watcher_owner_ = owner;
          self->try_register();
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
          self->watcher_present_ = false;
          self->watcher_owner_.clear();
          if (self->started_) self->decide(false);
        }
      },
      new Weak(weak_from_this()), free_weak);

  // A panel that starts after the item was registered is announced by the watcher.
  host_signal_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, kWatcherInterface, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
         GVariant*, gpointer data) {
        auto self = static_cast<Weak*>(data)->lock();
        // The subscription matches only on interface and path, so signals from any sender other
        // than the current watcher owner are ignored here.
        if (!self || !self->watcher_present_ || self->watcher_owner_ != sender) return;
        const std::string_view name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
          self->check_host();
      },
      new Weak(weak_from_this()), free_weak);
}

void StatusNotifierItem::try_register() {
  // Registration needs both the owned name and a present watcher, and whichever of the two arrives
  // last triggers it.
  if (!started_ || !name_owned_ || !watcher_present_) return;
  g_dbus_connection_call(
      connection_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kBusConnectTimeoutMs, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const bool ok = reply != nullptr;
        if (reply) g_variant_unref(reply);
        // A cancellation comes from stop and must not be taken as a refusal.
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        auto self = weak->lock();
        if (!self || cancelled) return;
        // A refused or failed registration means no panel shows the item.
        if (!ok) return self->decide(false);
        self->check_host();
      },
      new Weak(weak_from_this()));
}

void StatusNotifierItem::check_host() {
  if (!started_) return;
  // The answer counts only while the watcher it came from is still the one on the bus.
  struct Asked {
    Weak item;
    std::string watcher;
  };
  g_dbus_connection_call(
      connection_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusConnectTimeoutMs, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // A watcher that answers without saying is taken at its word that it registered the
        // item; one that left or never answered shows nothing.
        bool host = !(error && unanswered(error));
        if (error) g_error_free(error);
        // A boolean reply overrides the default; for example, a watcher that answers false leads
        // to decide(false) even though the call succeeded.
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            host = g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        auto self = asked->item.lock();
        // The answer is dropped when the item stopped or the watcher changed owner since the
        // question was asked; a new watcher triggers its own registration and question.
        if (!self || cancelled || !self->started_ || self->watcher_owner_ != asked->watcher) return;
        self->decide(host);
      },
      new Asked{weak_from_this(), watcher_owner_});
}

void StatusNotifierItem::decide(bool shown) {
  stop_decision_timer();
  // Repeated answers are swallowed, so the shown callback fires only when a decision is first made
  // or changes.
  if (shown_ == shown) return;
  shown_ = shown;
  if (callbacks_.shown) callbacks_.shown(shown);
}

void StatusNotifierItem::arm_decision_timer() {
  stop_decision_timer();
  // Whatever the bus does, the owner knows within the limit whether to show the icon itself.
  decision_timer_ = g_timeout_source_new(kBusConnectTimeoutMs);
  g_source_set_callback(
      decision_timer_,
      [](gpointer data) {
        if (auto self = static_cast<Weak*>(data)->lock()) {
          // The timer acts only when nothing was decided yet, so it never overrides a decision
          // already made.
          if (!self->shown_) self->decide(false);
        }
        return G_SOURCE_REMOVE;
      },
      new Weak(weak_from_this()), free_weak);
  // The source is attached to the main context that is thread-default when start runs, and the
  // timeout fires there.
  g_source_attach(decision_timer_, g_main_context_get_thread_default());
}

void StatusNotifierItem::stop_decision_timer() {
  if (decision_timer_ == nullptr) return;
  g_source_destroy(decision_timer_);
  g_source_unref(decision_timer_);
  decision_timer_ = nullptr;
}

void StatusNotifierItem::emit(const char* signal, GVariant* args) {
  object_.emit_signal(signal, args);
}

void StatusNotifierItem::set_icon(const std::optional<Image>& icon) {
  // The previous pixmap is released even when the new icon is absent or invalid, which leaves
  // IconPixmap an empty list.
  if (pixmap_ != nullptr) g_variant_unref(pixmap_);
  pixmap_ = nullptr;
  if (icon && icon->valid()) {
    const auto argb = argb32_network_order(*icon);
    // The bytes are copied into the variant, so argb may go out of scope. The tuple and the outer
    // array take over the floating references, and ref_sink makes pixmap_ the owner.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(icon->width),
                                  static_cast<gint32>(icon->height), bytes);
    pixmap_ = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1));
  }
  // Panels reread IconPixmap on this signal.
  emit("NewIcon");
}

void StatusNotifierItem::set_tooltip(const std::optional<std::string>& tooltip) {
  tooltip_ = tooltip;
  emit("NewToolTip");
}

void StatusNotifierItem::set_title(const std::optional<std::string>& title) {
  title_ = title;
  emit("NewTitle");
}

void StatusNotifierItem::set_menu(MenuItemPtr menu, bool on_left_click) {
  const bool had = menu_ != nullptr;
  const bool was_menu_item = had && menu_on_left_click_;
  menu_ = std::move(menu);
  menu_on_left_click_ = on_left_click;
  // Before start the menu is only stored, and connected publishes it later.
  if (!started_) return;
  // Panels read Menu and ItemIsMenu once, when the item comes: a change of either is shown by
  // registering the item again.
  if ((menu_ != nullptr) != had || (menu_ && on_left_click) != was_menu_item) {
    stop();
    start();
    return;
  }
  if (dbus_menu_ && menu_) dbus_menu_->set_menu(menu_);
}

std::string StatusNotifierItem::title() const {
  // An absent or empty title falls back to the application name.
  return title_ && !title_->empty() ? *title_ : options_.app_name;
}

void StatusNotifierItem::on_call(std::string_view name, GVariant* params,
                                 GDBusMethodInvocation* invocation) {
  // Scroll is acknowledged and otherwise ignored.
  if (name == "Scroll") return g_dbus_method_invocation_return_value(invocation, nullptr);
  gint32 x = 0, y = 0;
  g_variant_get(params, "(ii)", &x, &y);
  // ContextMenu, the remaining method, maps to the right button.
  const MouseButton button = name == "Activate"            ? MouseButton::Left
                             : name == "SecondaryActivate" ? MouseButton::Middle
                                                           : MouseButton::Right;
  // Answered first: what the click does (windows shown, pages told) may take its time.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (callbacks_.clicked) callbacks_.clicked(button, ScreenPoint{double(x), double(y)});
}

GVariant* StatusNotifierItem::property(std::string_view p) const {
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(options_.id.c_str());
  if (p == "Title") return g_variant_new_string(title().c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // pixmap_ stays owned by the item, so each read hands out an extra reference.
  if (p == "IconPixmap") return pixmap_ ? g_variant_ref(pixmap_) : no_pixmaps();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "ToolTip") {
    // The tooltip text goes in the third field of the tuple, and the icon name and last string
    // stay empty.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_ ? tooltip_->c_str() : "", "");
  }
  // This is true only when a menu is set and opens on left click.
  if (p == "ItemIsMenu") return g_variant_new_boolean(menu_ && menu_on_left_click_);
  if (p == "Menu") {
    // kNoMenu is used when no menu was published, including one whose publish failed.
    return g_variant_new_object_path(dbus_menu_ ? kItemMenuPath.data() : kNoMenu);
  }
  // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName: the icon
  // is carried as pixels.
  return g_variant_new_string("");
}

}  // namespace zephyn::shell
