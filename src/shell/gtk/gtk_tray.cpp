/*
 * Shows one tray icon through whichever path the session bus offers: a StatusNotifierItem when a
 * panel there takes it, otherwise a GtkStatusIcon in the X11 system tray. make_status_icon
 * constructs a StatusIcon and only then calls build(), because build() and start_status_notifier()
 * hand out weak_from_this(), which is empty until a shared_ptr owns the object. The show_* and
 * set_* overrides do their work on the main thread through the backend and update both the GTK
 * icon and the bus item, so either path already has the current state. The bus item's shown
 * callback sets path_, and show_path() keeps the GTK icon visible only on the XEmbed path. Clicks,
 * crossings and motion from either path become TrayIconEvent values handed to the App.
 */
#include "shell/gtk/gtk_tray.h"

#include "shell/gtk/gtk_menus.h"
#include "shell/status_notifier.h"
#include "shell/tray_base.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// GtkStatusIcon is deprecated in GTK 3 but is still the only tray icon GTK itself offers.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace zephyn::shell::gtk {
namespace {

// Derives from enable_shared_from_this so that every GTK handler and bus callback it registers can
// hold it weakly and find nothing once it is gone.
class StatusIcon : public TrayBase, public std::enable_shared_from_this<StatusIcon> {
 public:
  StatusIcon(std::shared_ptr<GtkBackend::Impl> backend, App& app, const TrayOptions& options)
      : TrayBase(options), backend_(std::move(backend)), app_(app) {}

  ~StatusIcon() override {
    // icon_ is null only when build() never ran; then nothing is posted and sni_ is simply
    // destroyed here.
    if (icon_ != nullptr) {
      // The task copies the raw pointer and moves sni_, because `this` no longer exists when the
      // task runs.
      GtkStatusIcon* icon = icon_;
      // The icon and the bus item must go on the main thread, whichever thread drops the last
      // reference.
      post_to_main([icon, sni = std::move(sni_)] {
        gtk_status_icon_set_visible(icon, FALSE);
        g_object_unref(icon);
        if (sni) sni->stop();
      });
    }
  }

  void build(const TrayOptions& options) {
    // The reference created here is the one released by g_object_unref in the destructor.
    icon_ = gtk_status_icon_new();
    // Hidden until the bus has told whether a panel shows the icon as a StatusNotifierItem.
    gtk_status_icon_set_visible(icon_, FALSE);
    // Must come before any show_* call: those methods use sni_ without checking it for null.
    start_status_notifier(options);
    // set_icon_now returns false when pixbuf_from_image rejects the image, and that result goes to
    // note_icon.
    if (options.icon) note_icon(set_icon_now(*options.icon));
    if (options.tooltip) gtk_status_icon_set_tooltip_text(icon_, options.tooltip->c_str());
    if (options.title) gtk_status_icon_set_title(icon_, options.title->c_str());
    // The handlers hold the icon weakly: a click racing with its removal finds nothing.
    for (const char* signal : {"button-press-event", "button-release-event"}) {
      // Each connection gets its own heap weak_ptr, deleted by the destroy-notify when the handler
      // goes. Press and release share on_button, which sorts them by event type.
      g_signal_connect_data(
          icon_, signal, G_CALLBACK(on_button), new std::weak_ptr<StatusIcon>(weak_from_this()),
          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<StatusIcon>*>(data); },
          GConnectFlags(0));
    }
    // The pointer entering and leaving the icon is seen only on the icon's own window, which
    // exists once a tray has taken the icon in (X11 system trays); follow it from then on.
    g_signal_connect_data(
        icon_, "notify::embedded", G_CALLBACK(on_embedded),
        new std::weak_ptr<StatusIcon>(weak_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<StatusIcon>*>(data); },
        GConnectFlags(0));
    // notify::embedded fires only on a change, so an icon that is already embedded is handled
    // here.
    if (gtk_status_icon_is_embedded(icon_)) watch_pointer();
  }

  Result<void, std::string> show_tooltip(const std::optional<std::string>& tooltip) override {
    return backend_->on_main([&]() -> Result<void, std::string> {
      // A missing tooltip passes null and clears the X11 tooltip.
      gtk_status_icon_set_tooltip_text(icon_, tooltip ? tooltip->c_str() : nullptr);
      sni_->set_tooltip(tooltip);
      return {};
    });
  }

  Result<void, std::string> show_icon(const std::optional<Image>& icon) override {
    return backend_->on_main([&]() -> Result<void, std::string> {
      // No image clears the picture on both paths.
      if (!icon) {
        gtk_status_icon_set_from_pixbuf(icon_, nullptr);
        sni_->set_icon(std::nullopt);
        return {};
      }
      // A rejected image leaves both paths with their previous picture and returns the error.
      if (!set_icon_now(*icon)) return Err(std::string("the tray icon image is not valid RGBA"));
      sni_->set_icon(icon);
      return {};
    });
  }

  Result<void, std::string> show_visible(bool visible) override {
    return backend_->on_main([&]() -> Result<void, std::string> {
      // Shown again through whichever path the bus offers then.
      if (visible) {
        // The restarted bus item reports through its shown callback, which sets path_ again.
        sni_->start();
      } else {
        sni_->stop();
        // Undecided keeps the GTK icon hidden in show_path until the bus has decided again.
        path_ = Path::Undecided;
      }
      show_path();
      return {};
    });
  }

  Result<void, std::string> show_title(const std::optional<std::string>& title) override {
    return backend_->on_main([&]() -> Result<void, std::string> {
      // GTK gets an empty title when there is none.
      gtk_status_icon_set_title(icon_, title ? title->c_str() : "");
      sni_->set_title(title);
      return {};
    });
  }

  Result<void, std::string> set_menu(std::shared_ptr<MenuItem> menu) override {
    // TrayBase stores the menu and gives the result; show_menu then reads it back through state()
    // and passes it to the bus item.
    auto done = TrayBase::set_menu(std::move(menu));
    backend_->on_main([&] { show_menu(); });
    return done;
  }

  void set_show_menu_on_left_click(bool on) override {
    TrayBase::set_show_menu_on_left_click(on);
    backend_->on_main([&] { show_menu(); });
  }

  Result<std::optional<TrayRect>, std::string> rect() const override {
    return backend_->on_main([&]() -> Result<std::optional<TrayRect>, std::string> {
      // A panel showing a StatusNotifierItem does not tell where.
      if (path_ == Path::StatusNotifier) return std::optional<TrayRect>();
      GdkRectangle area{};
      if (!gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr))
        return std::optional<TrayRect>();
      GtkWidget* widget = icon_widget();
      // Without a widget (no X11 display, or not embedded yet) a scale of 1 is assumed. Example:
      // area 24×24 at (100, 0) with scale 2 gives (200, 0), 48×48.
      const int scale = widget ? gtk_widget_get_scale_factor(widget) : 1;
      return std::optional<TrayRect>(
          TrayRect{PhysicalPosition{area.x * scale, area.y * scale},
                   PhysicalSize{static_cast<std::uint32_t>(area.width * scale),
                                static_cast<std::uint32_t>(area.height * scale)}});
    });
  }

 private:
  // Undecided until the bus item reports, StatusNotifier while a panel shows the item, XEmbed when
  // none does.
  enum class Path { Undecided, StatusNotifier, XEmbed };

  // The icon goes to a StatusNotifierItem panel when the session bus has one, and to the X11
  // system tray (XEmbed) otherwise; the bus may switch it either way at any time.
  void start_status_notifier(const TrayOptions& options) {
    StatusNotifierOptions sni;
    // Example: identifier "org.example.app" and tray id "main" give "org.example.app-main".
    sni.id = app_.info().identifier + "-" + options.id;
    sni.app_name = app_.info().name;
    StatusNotifierCallbacks callbacks;
    auto weak = weak_from_this();
    // The callbacks may run after the last reference is dropped; each one locks its weak pointer
    // first.
    callbacks.clicked = [weak](MouseButton button, ScreenPoint at) {
      if (auto self = weak.lock()) self->status_notifier_click(button, at);
    };
    callbacks.shown = [weak](bool shown) {
      auto self = weak.lock();
      if (!self) return;
      // Each report can flip the path either way; show_path then shows or hides the GTK icon to
      // match.
      self->path_ = shown ? Path::StatusNotifier : Path::XEmbed;
      self->show_path();
    };
    callbacks.menu_chosen = [weak](const MenuItemPtr& item, const std::vector<MenuItemPtr>& path) {
      if (auto self = weak.lock()) choose_menu_item(self->app_, self->backend_, item, path, "");
    };
    sni_ = std::make_shared<StatusNotifierItem>(std::move(sni), std::move(callbacks));
    // The initial state is set before start() so the item carries it from its first registration.
    if (options.icon) sni_->set_icon(options.icon);
    sni_->set_tooltip(options.tooltip);
    sni_->set_title(options.title);
    sni_->set_menu(options.menu, options.show_menu_on_left_click);
    sni_->start();
  }

  // Main thread.
  void show_path() {
    // Visible only when the tray is visible and the path is XEmbed; with Undecided or
    // StatusNotifier it stays hidden, so at most one of the two icons shows.
    gtk_status_icon_set_visible(icon_, state().visible && path_ == Path::XEmbed);
    // Repeated calls are harmless: watch_pointer returns early for a widget it already follows.
    if (path_ == Path::XEmbed && gtk_status_icon_is_embedded(icon_)) watch_pointer();
  }

  void show_menu() {
    const State s = state();
    // A closed menu is passed on as no menu at all.
    sni_->set_menu(s.menu && !s.menu->closed() ? s.menu : nullptr, s.menu_on_left_click);
  }

  // A panel's click: the press and the release a click on the X11 icon reports.
  void status_notifier_click(MouseButton button, ScreenPoint at) {
    TrayIconEvent e;
    e.kind = TrayIconEvent::Kind::Click;
    e.id = id();
    e.position = at;
    e.button = button;
    // The same event goes out twice, first as Down and then as Up, so handlers see the same
    // sequence as from the X11 icon.
    for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
      e.button_state = state;
      app_.handle_tray_event(e);
    }
  }

  bool set_icon_now(const Image& image) {
    GdkPixbuf* pixbuf = pixbuf_from_image(image);
    if (pixbuf == nullptr) return false;
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    // The status icon keeps its own reference to the pixbuf, so this one can go.
    g_object_unref(pixbuf);
    return true;
  }

  // The widget that shows the icon inside the tray, when there is one.
  GtkWidget* icon_widget() const {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    const guint32 xid = gtk_status_icon_get_x11_window_id(icon_);
    // An id of 0 means no tray has taken the icon in yet.
    if (xid == 0) return nullptr;
    GdkWindow* window = gdk_x11_window_lookup_for_display(display, xid);
    if (window == nullptr) return nullptr;
    gpointer widget = nullptr;
    // The user data of a GdkWindow is the widget that owns it.
    gdk_window_get_user_data(window, &widget);
    return widget ? GTK_WIDGET(widget) : nullptr;
#else
    return nullptr;
#endif
  }

  void watch_pointer() {
    GtkWidget* widget = icon_widget();
    // watched_ stops a second set of handlers on the same widget when both show_path and
    // on_embedded call this; a widget from a new embedding gets its own.
    if (widget == nullptr || widget == watched_) return;
    watched_ = widget;
    // Without these masks the widget receives no crossing or motion events.
    gtk_widget_add_events(widget,
                          GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
    for (const char* signal : {"enter-notify-event", "leave-notify-event"}) {
      g_signal_connect_data(
          widget, signal, G_CALLBACK(on_crossing), new std::weak_ptr<StatusIcon>(weak_from_this()),
          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<StatusIcon>*>(data); },
          GConnectFlags(0));
    }
    g_signal_connect_data(
        widget, "motion-notify-event", G_CALLBACK(on_motion),
        new std::weak_ptr<StatusIcon>(weak_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<StatusIcon>*>(data); },
        GConnectFlags(0));
  }

  static void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
    auto self = static_cast<std::weak_ptr<StatusIcon>*>(data)->lock();
    // notify::embedded also fires when the icon leaves the tray; only embedding acts.
    if (self && gtk_status_icon_is_embedded(icon)) self->watch_pointer();
  }

  // An event at a pointer position, in physical pixels with their fraction.
  TrayIconEvent pointer_event(TrayIconEvent::Kind kind, double x_root, double y_root,
                              GdkWindow* window) const {
    TrayIconEvent out;
    out.kind = kind;
    out.id = id();
    const int scale = window ? gdk_window_get_scale_factor(window) : 1;
    // Root coordinates in GTK units times the scale: x_root 10.5 at scale 2 gives 21.0.
    out.position = {x_root * scale, y_root * scale};
    return out;
  }

  static gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto self = static_cast<std::weak_ptr<StatusIcon>*>(data)->lock();
    if (!self) return FALSE;
    const auto kind =
        event->type == GDK_ENTER_NOTIFY ? TrayIconEvent::Kind::Enter : TrayIconEvent::Kind::Leave;
    self->app_.handle_tray_event(
        self->pointer_event(kind, event->x_root, event->y_root, event->window));
    // FALSE lets GTK go on handling the event.
    return FALSE;
  }

  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto self = static_cast<std::weak_ptr<StatusIcon>*>(data)->lock();
    if (!self) return FALSE;
    self->app_.handle_tray_event(self->pointer_event(TrayIconEvent::Kind::Move, event->x_root,
                                                     event->y_root, event->window));
    return FALSE;
  }

  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
    auto self = static_cast<std::weak_ptr<StatusIcon>*>(data)->lock();
    if (!self) return FALSE;
    TrayIconEvent out = self->pointer_event(TrayIconEvent::Kind::Click, event->x_root,
                                            event->y_root, event->window);
    // Button 3 is Right, 2 is Middle, and 1 or any other number is Left.
    out.button = event->button == 3   ? MouseButton::Right
                 : event->button == 2 ? MouseButton::Middle
                                      : MouseButton::Left;
    // GTK still reports each single press as GDK_BUTTON_PRESS, so a double click also produces
    // Click Down events; the DoubleClick event has no button_state.
    if (event->type == GDK_2BUTTON_PRESS) {
      out.kind = TrayIconEvent::Kind::DoubleClick;
    } else if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
      out.kind = TrayIconEvent::Kind::Click;
      out.button_state =
          event->type == GDK_BUTTON_PRESS ? MouseButtonState::Down : MouseButtonState::Up;
    } else {
      // Triple presses and any other types are dropped.
      return FALSE;
    }
    self->app_.handle_tray_event(out);
    // A press pops the icon's menu up: the right button's, the left's too when asked for.
    if (event->type == GDK_BUTTON_PRESS) {
      // TRUE after the popup stops further handling of the press.
      if (auto menu = self->menu_for(out.button)) {
        popup_menu(self->app_, self->backend_, menu, "", reinterpret_cast<GdkEvent*>(event));
        return TRUE;
      }
    }
    return FALSE;
  }

  std::shared_ptr<GtkBackend::Impl> backend_;
  App& app_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* watched_ = nullptr;  // the icon's widget whose pointer events we follow
  // Main thread.
  std::shared_ptr<StatusNotifierItem> sni_;
  // Written only on the main thread, by show_visible and the bus item's shown callback.
  Path path_ = Path::Undecided;
};

}  // namespace

Result<std::shared_ptr<Tray>, std::string> make_status_icon(
    std::shared_ptr<GtkBackend::Impl> backend, App& app, const TrayOptions& options) {
  auto icon = std::make_shared<StatusIcon>(std::move(backend), app, options);
  // Construction and build are separate steps because build needs the object already owned by
  // `icon`.
  icon->build(options);
  return std::shared_ptr<Tray>(icon);
}

}  // namespace zephyn::shell::gtk

// Closes the deprecation suppression opened before the namespace.
G_GNUC_END_IGNORE_DEPRECATIONS
