#include <cmath>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zephyn::shell::gtk {
namespace {

using Weak = std::weak_ptr<GtkAppWindow>;

// Signal handlers hold the window weakly, so a signal racing with its end finds nothing.
template <class Callback>
void connect(gpointer instance, const char* signal, Callback callback,
             const std::shared_ptr<GtkAppWindow>& self) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new Weak(self),
      [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags(0));
}

std::shared_ptr<GtkAppWindow> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

// The monitor that shows most of the window; the primary (or first) one before it is mapped.
GdkMonitor* window_monitor(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  return monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0);
}

void center_on_monitor(GtkWindow* w) {
  GdkMonitor* monitor = window_monitor(GTK_WIDGET(w));
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

std::string gone_text(std::string_view label) {
  return "window `" + std::string(label) + "` is gone";
}

// An event of the given kind; emit_window_event() puts the window's label on it.
WindowEvent window_event(WindowEventKind kind) {
  WindowEvent event;
  event.kind = kind;
  return event;
}

}  // namespace

GtkAppWindow::GtkAppWindow(std::shared_ptr<GtkBackend::Impl> backend, App& app, WindowConfig config)
    : WindowBase(std::move(config), false), backend_(std::move(backend)), app_(app) {}

GtkAppWindow::~GtkAppWindow() {
  if (window_ == nullptr) return;
  GtkWidget* widget = window_;
  // GTK objects belong to the main thread, whichever thread lets go of the window last.
  if (backend_->on_main_thread()) {
    gtk_widget_destroy(widget);
  } else {
    post_to_main([widget] { gtk_widget_destroy(widget); });
  }
}

Result<void, std::string> GtkAppWindow::build() {
  auto self = shared_from_this();
  const WindowConfig& c = config_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, state_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(c.width)),
                              static_cast<int>(std::lround(c.height)));
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_deletable(w, c.closable);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_keep_below(w, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
  gtk_window_set_accept_focus(w, c.focusable);
  gtk_window_set_focus_on_map(w, c.focus && c.focusable);
  if (c.min_width || c.min_height || c.max_width || c.max_height) {
    GdkGeometry geometry{};
    int mask = 0;
    if (c.min_width || c.min_height) {
      geometry.min_width = static_cast<int>(c.min_width.value_or(0));
      geometry.min_height = static_cast<int>(c.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
      geometry.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  }
  if (c.x && c.y) {
    gtk_window_move(w, static_cast<int>(*c.x), static_cast<int>(*c.y));
  } else if (c.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  if (c.fullscreen) gtk_window_fullscreen(w);
  if (c.maximized) gtk_window_maximize(w);
  if (c.visible_on_all_workspaces) gtk_window_stick(w);
  if (auto icon = app_.default_window_icon()) {
    if (GdkPixbuf* pixbuf = pixbuf_from_image(*icon)) {
      gtk_window_set_icon(w, pixbuf);
      g_object_unref(pixbuf);
    }
  }
  if (c.transparent) {
    // An RGBA visual lets the page's transparent parts show the desktop (with a compositor).
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  content_ = webkit_user_content_manager_new();
  prepare_page_key();
  page_key_ = next_page_key_;
  connect(content_, "script-message-received::zephyn", on_message, self);
  webkit_user_content_manager_register_script_message_handler(content_, "zephyn");

  // Every view is related to one that exists already, so all windows share one web process
  // instead of one each. Each keeps its own content manager, and so its own bridge keys.
  WebKitWebView* related = backend_->any_view();
  view_ = WEBKIT_WEB_VIEW(related != nullptr
                              ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content_, nullptr)
                              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                             backend_->web_context(), "user-content-manager",
                                             content_, nullptr));
  g_object_unref(content_);  // the view holds it now
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
  if (c.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (!c.resizable) {
    // A window that can't be resized takes its content's size: make that the declared one.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(std::lround(c.width)),
                                static_cast<int>(std::lround(c.height)));
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  connect(window_, "delete-event", on_delete, self);
  connect(window_, "destroy", on_destroy, self);
  connect(window_, "focus-in-event", on_focus_in, self);
  connect(window_, "focus-out-event", on_focus_out, self);
  connect(window_, "configure-event", on_configure, self);
  connect(window_, "window-state-event", on_window_state, self);
  connect(view_, "load-changed", on_load_changed, self);
  connect(view_, "decide-policy", on_decide_policy, self);
  connect(view_, "load-failed", on_load_failed, self);

  alive_ = true;
  const std::string url = page_url(c.url, backend_->options.dev_server_url);
  {
    std::lock_guard lock(mu_);
    url_ = url;
  }
  webkit_web_view_load_uri(view_, url.c_str());
  if (c.visible) gtk_widget_show(window_);
  return {};
}

WindowResult GtkAppWindow::with_window(std::function<void(GtkWindow*)> op) {
  return backend_->on_main([&]() -> WindowResult {
    if (!alive_ || window_ == nullptr) return Err(gone_text(config_.label));
    op(GTK_WINDOW(window_));
    return {};
  });
}

template <class T>
Result<T, std::string> GtkAppWindow::query(std::function<T()> fn) const {
  return backend_->on_main([&]() -> Result<T, std::string> {
    if (!alive_ || window_ == nullptr) return Err(gone_text(config_.label));
    return fn();
  });
}

WindowResult GtkAppWindow::run(Command command) {
  switch (command) {
    case Command::Show:
      return with_window([this](GtkWindow* w) {
        gtk_widget_show(GTK_WIDGET(w));
        if (config_.fullscreen) cover_monitor_without_window_manager(w);
      });
    case Command::Hide:
      return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    case Command::Focus:
      return with_window([](GtkWindow* w) { gtk_window_present(w); });
    case Command::Minimize:
      return with_window([](GtkWindow* w) { gtk_window_iconify(w); });
    case Command::Unminimize:
      return with_window([](GtkWindow* w) { gtk_window_deiconify(w); });
    case Command::Maximize:
      return with_window([](GtkWindow* w) { gtk_window_maximize(w); });
    case Command::Unmaximize:
      return with_window([](GtkWindow* w) { gtk_window_unmaximize(w); });
    case Command::Center:
      return with_window(&center_on_monitor);
    case Command::Close: {
      auto self = shared_from_this();
      return backend_->on_main([&]() -> WindowResult {
        if (!alive_) return Err(gone_text(config_.label));
        // Destroys the window unless a handler kept it.
        emit_window_event(window_event(WindowEventKind::CloseRequested));
        return {};
      });
    }
    case Command::Destroy: {
      auto self = shared_from_this();
      return backend_->on_main([&]() -> WindowResult {
        if (!alive_ || window_ == nullptr) return Err(gone_text(config_.label));
        gtk_widget_destroy(window_);  // "destroy" reports the event and clears window_
        return {};
      });
    }
  }
  return {};
}

void GtkAppWindow::cover_monitor_without_window_manager(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  // Full screen is the window manager's job; with none running (a bare X server) nothing
  // would happen, so the window takes its monitor's whole area itself.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
  if (!GDK_IS_X11_SCREEN(screen) ||
      gdk_x11_screen_supports_net_wm_hint(
          screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"))) {
    return;
  }
  GdkMonitor* monitor = window_monitor(GTK_WIDGET(w));
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  gtk_widget_set_size_request(GTK_WIDGET(view_), area.width, area.height);
  gtk_window_move(w, area.x, area.y);
  gtk_window_resize(w, area.width, area.height);
#else
  (void)w;
#endif
}
WindowResult GtkAppWindow::set_size(LogicalSize size) {
  return with_window([size](GtkWindow* w) {
    gtk_window_resize(w, static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
  });
}

WindowResult GtkAppWindow::set_position(LogicalPosition position) {
  return with_window([position](GtkWindow* w) {
    gtk_window_move(w, static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
  });
}

WindowResult GtkAppWindow::set_physical_position(PhysicalPosition position) {
  return with_window([position](GtkWindow* w) {
    // GTK places windows in its own units: physical pixels over the scale factor.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, position.x / scale, position.y / scale);
  });
}

WindowResult GtkAppWindow::apply(Setting setting) {
  WindowState state;
  {
    std::lock_guard lock(mu_);
    state = state_;
  }
  return with_window([setting, state](GtkWindow* w) {
    switch (setting) {
      case Setting::Title:
        gtk_window_set_title(w, state.title.c_str());
        break;
      case Setting::AlwaysOnTop:
        gtk_window_set_keep_above(w, state.always_on_top);
        break;
      case Setting::Resizable:
        gtk_window_set_resizable(w, state.resizable);
        break;
    }
  });
}

Result<WindowBase::Geometry, std::string> GtkAppWindow::geometry() const {
  return query<Geometry>([this] {
    GtkWindow* w = GTK_WINDOW(window_);
    const int scale = gtk_widget_get_scale_factor(window_);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    Geometry g;
    g.scale_factor = scale;
    g.inner_size = g.outer_size = {static_cast<std::uint32_t>(width * scale),
                                   static_cast<std::uint32_t>(height * scale)};
    g.outer_position = {x * scale, y * scale};
    g.inner_position = g.outer_position;
    if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && gtk_widget_get_realized(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      g.outer_size = {static_cast<std::uint32_t>(frame.width * scale),
                      static_cast<std::uint32_t>(frame.height * scale)};
      gdk_window_get_origin(gdk, &x, &y);
      g.inner_position = {x * scale, y * scale};
    }
    return g;
  });
}

Result<PhysicalSize, std::string> GtkAppWindow::inner_size() const {
  return query<PhysicalSize>([this] {
    const int scale = gtk_widget_get_scale_factor(window_);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                        static_cast<std::uint32_t>(height * scale)};
  });
}

Result<double, std::string> GtkAppWindow::scale_factor() const {
  return query<double>([this] { return double(gtk_widget_get_scale_factor(window_)); });
}

Result<std::optional<Monitor>, std::string> GtkAppWindow::current_monitor() const {
  return query<std::optional<Monitor>>([this]() -> std::optional<Monitor> {
    GdkMonitor* monitor = window_monitor(window_);
    if (monitor == nullptr) return std::nullopt;
    return monitor_info(monitor);
  });
}

bool GtkAppWindow::is_visible() const {
  auto r = query<bool>([this] { return static_cast<bool>(gtk_widget_get_visible(window_)); });
  return r && *r;
}

bool GtkAppWindow::is_focused() const {
  auto r =
      query<bool>([this] { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_))); });
  return r && *r;
}

std::string GtkAppWindow::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

void GtkAppWindow::emit_window_event(WindowEvent event) {
  auto self = shared_from_this();  // the handler may drop the application's reference
  event.label = config_.label;
  app_.handle_window_event(event);
}

gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto self = lock(data))
    self->emit_window_event(window_event(WindowEventKind::CloseRequested));
  return TRUE;  // the application destroys the window itself when nobody kept it
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer data) {
  auto self = lock(data);
  if (!self || !self->alive_.exchange(false)) return;
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->emit_window_event(window_event(WindowEventKind::Destroyed));
}

void GtkAppWindow::focus_changed(gpointer data, bool focused) {
  if (auto self = lock(data)) {
    {
      std::lock_guard guard(self->mu_);
      self->state_.focused = focused;
    }
    auto event = window_event(WindowEventKind::Focused);
    event.focused = focused;
    self->emit_window_event(std::move(event));
  }
}

gboolean GtkAppWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  focus_changed(data, true);
  return FALSE;
}

gboolean GtkAppWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  focus_changed(data, false);
  return FALSE;
}

gboolean GtkAppWindow::on_configure(GtkWidget* widget, GdkEventConfigure* configure,
                                    gpointer data) {
  auto self = lock(data);
  if (!self) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  bool moved = false, resized = false;
  {
    std::lock_guard guard(self->mu_);
    if (configure->x != self->last_x_ || configure->y != self->last_y_) {
      moved = self->last_x_ != INT32_MIN;
      self->last_x_ = configure->x;
      self->last_y_ = configure->y;
    }
    if (configure->width != self->last_width_ || configure->height != self->last_height_) {
      resized = self->last_width_ != -1;
      self->last_width_ = configure->width;
      self->last_height_ = configure->height;
    }
  }
  if (moved) {
    auto event = window_event(WindowEventKind::Moved);
    event.position = {configure->x * scale, configure->y * scale};
    self->emit_window_event(std::move(event));
  }
  if (resized) {
    auto event = window_event(WindowEventKind::Resized);
    event.size = {static_cast<std::uint32_t>(configure->width * scale),
                  static_cast<std::uint32_t>(configure->height * scale)};
    self->emit_window_event(std::move(event));
  }
  return FALSE;
}

gboolean GtkAppWindow::on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
  if (auto self = lock(data)) {
    std::lock_guard guard(self->mu_);
    const auto s = state->new_window_state;
    self->state_.minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->state_.maximized = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->state_.fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->state_.visible = (s & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  }
  return FALSE;
}

void GtkAppWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto self = lock(data);
  if (!self) return;
  if (load == WEBKIT_LOAD_COMMITTED) {
    // A new page: whatever the old one was waiting for is dropped, not sent to this one.
    self->generation_.fetch_add(1);
    self->page_key_ = self->next_page_key_;
    self->listened_.clear();
  }
  std::string url;
  if (const char* uri = webkit_web_view_get_uri(view)) {
    url = uri;
    std::lock_guard guard(self->mu_);
    self->url_ = url;
  }
  if (load == WEBKIT_LOAD_FINISHED && self->backend_->options.on_page_loaded) {
    self->backend_->options.on_page_loaded(self->config_.label, url);
  }
}

void GtkAppWindow::prepare_page_key() {
  next_page_key_ = random_key();
  // Scripts are injected when a document starts; the current page keeps what it has.
  webkit_user_content_manager_remove_all_scripts(content_);
  const std::string bridge = bridge_init_script(next_page_key_);
  const std::string label_script =
      "Object.defineProperty(window, '__ZEPHYN_LABEL__', { value: " + js_literal(config_.label) +
      " });";
  for (const std::string* source : {&label_script, &bridge}) {
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto self = lock(data);
  if (!self || !self->alive_) return FALSE;
  const auto& dev_server = self->backend_->options.dev_server_url;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only here is the top frame told apart from the frames inside a page.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    const std::string url = uri ? uri : "";
    if (!is_own_page(url, dev_server)) {
      logging::warn(kLogTarget, "Refused to show {} in window {}", url, self->config_.label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Before the decision goes back, so the new document starts with the new script.
    self->prepare_page_key();
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (is_own_page(url, dev_server) ||
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    // Frames may show other origins; a top frame that goes elsewhere is stopped at its answer.
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web) {
    logging::warn(kLogTarget, "Refused a link to {} in window {}", url, self->config_.label);
    return TRUE;
  }
  logging::info(kLogTarget, "Opening {} outside window {}", url, self->config_.label);
  if (self->backend_->options.open_external) {
    self->backend_->options.open_external(url);
  } else if (auto launched = self->app_.backend().launch({"xdg-open", url}); !launched) {
    logging::warn(kLogTarget, "Failed to open {}: {}", url, launched.error());
  }
  return TRUE;
}

gboolean GtkAppWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                      gpointer data) {
  auto self = lock(data);
  if (!self) return FALSE;
  return is_own_page(uri ? uri : "", self->backend_->options.dev_server_url) ? FALSE : TRUE;
}

}  // namespace zephyn::shell::gtk
