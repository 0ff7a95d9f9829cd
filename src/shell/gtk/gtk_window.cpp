/*
 * Builds a GTK toplevel holding an overlay: the window's own GtkPage view is its child, and child
 * webviews are laid over it and placed by on_child_position. Public calls run on the main thread
 * through with_window and query, which return the "is gone" error once alive_ is false or window_
 * is null. GTK handlers hold the window weakly through connect, update state_ under mu_, and
 * report through emit_window_event, which stamps the label on each event. build() must run after
 * construction on an object owned by a shared_ptr. on_destroy clears the widgets, lets go of every
 * page and emits Destroyed once.
 */
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zephyn::shell::gtk {
namespace {

// The signal data is a heap weak pointer to the window; a null result means the window is gone.
std::shared_ptr<GtkAppWindow> lock(gpointer data) { return lock_weak<GtkAppWindow>(data); }

template <class Callback>
void connect(gpointer instance, const char* signal, Callback callback,
             const std::shared_ptr<GtkAppWindow>& self) {
  connect_weak(instance, signal, callback, self);
}

// The monitor that shows most of the window; the primary (or first) one before it is mapped.
GdkMonitor* window_monitor(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  // Before the window is realized there is no GdkWindow; when no primary monitor is set, monitor 0
  // is used, and with no monitors at all the result is null, which callers check.
  return monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0);
}

void center_on_monitor(GtkWindow* w) {
  GdkMonitor* monitor = window_monitor(GTK_WIDGET(w));
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  // Example: work area at (0, 27), 1920×1053, and a window of 800×600 give move(560, 253), after
  // integer division of the leftover space.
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
  // Null when build never ran or when on_destroy already cleared it.
  if (window_ == nullptr) return;
  GtkWidget* widget = window_;
  // GTK objects belong to the main thread, whichever thread lets go of the window last.
  if (backend_->on_main_thread()) {
    // Inside the destructor the weak pointers have expired, so on_destroy finds no window and
    // emits nothing.
    gtk_widget_destroy(widget);
  } else {
    post_to_main([widget] { gtk_widget_destroy(widget); });
  }
}

Result<void, std::string> GtkAppWindow::build() {
  // Throws bad_weak_ptr unless a shared_ptr already owns the window; it keeps the window alive
  // while the handlers are wired to it.
  auto self = shared_from_this();
  const WindowConfig& c = config_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, state_.title.c_str());
  // lround rounds halves away from zero: 800.5 becomes 801.
  gtk_window_set_default_size(w, static_cast<int>(std::lround(c.width)),
                              static_cast<int>(std::lround(c.height)));
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_deletable(w, c.closable);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_keep_below(w, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  // The pager hint follows the same setting as the taskbar hint.
  gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
  gtk_window_set_accept_focus(w, c.focusable);
  // Focus on map needs both the request and a focusable window.
  gtk_window_set_focus_on_map(w, c.focus && c.focusable);
  // The minimum comes from state_ and the maximum from config_; both go into one set of hints.
  apply_size_limits(w, state_.min_size);
  // A position needs both coordinates; with only one, the center setting applies if it is on.
  if (c.x && c.y) {
    gtk_window_move(w, static_cast<int>(*c.x), static_cast<int>(*c.y));
  } else if (c.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  // These are requests that GTK carries out when the window is mapped.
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
    // Keeps GTK from painting its own background over the transparent parts.
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  PageOptions page_options;
  page_options.javascript_disabled = c.javascript_disabled;
  page_options.transparent = c.transparent;
  // The window's label also serves as the label of its own webview.
  page_ = std::make_shared<GtkPage>(backend_, app_, c.label, c.label, page_options);
  page_->build(backend_->any_view(), page_url(c.url, backend_->options.dev_server_url));
  GtkWidget* view = GTK_WIDGET(page_->view());
  if (!c.resizable) {
    // A window that can't be resized takes its content's size: make that the declared one.
    gtk_widget_set_size_request(view, static_cast<int>(std::lround(c.width)),
                                static_cast<int>(std::lround(c.height)));
  }
  // The overlay's child is the main view; child webviews go on top as overlays.
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), view);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  gtk_widget_show(view);
  gtk_widget_show(overlay_);
  connect(overlay_, "get-child-position", on_child_position, self);
  // Applied again in on_realize, since the frame's theme needs the X window that does not exist
  // yet.
  apply_window_theme(window_, page_->content(), state_.theme.value_or(desktop_theme()));

  connect(window_, "delete-event", on_delete, self);
  connect(window_, "destroy", on_destroy, self);
  connect(window_, "focus-in-event", on_focus_in, self);
  connect(window_, "focus-out-event", on_focus_out, self);
  connect(window_, "configure-event", on_configure, self);
  connect(window_, "window-state-event", on_window_state, self);
  connect(window_, "realize", on_realize, self);

  // Set only after everything is wired; before this, every call fails with the "is gone" error.
  alive_ = true;
  // Shown last, so that each handler is connected before the window maps.
  if (c.visible) gtk_widget_show(window_);
  return {};
}

WindowResult GtkAppWindow::with_window(std::function<void(GtkWindow*)> op) {
  return backend_->on_main([&]() -> WindowResult {
    // Both checks are needed: on_destroy clears alive_ before window_.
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
        // Covering the monitor needs a shown window, so a full screen requested while hidden is
        // carried out here.
        if (read_state(&WindowState::fullscreen_requested)) cover_monitor_without_window_manager(w);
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
        // Checks alive_ alone, since only an event is emitted.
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
  // Reached only for a value outside the listed commands.
  return {};
}

void GtkAppWindow::cover_monitor_without_window_manager(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  // Full screen is the window manager's job; with none running (a bare X server) nothing
  // would happen, so the window takes its monitor's whole area itself.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
  // Skips covering on non-X11 screens and whenever the window manager itself supports full screen.
  if (!GDK_IS_X11_SCREEN(screen) ||
      gdk_x11_screen_supports_net_wm_hint(
          screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"))) {
    return;
  }
  GdkMonitor* monitor = window_monitor(GTK_WIDGET(w));
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  // Saved only on the first cover, so a second Show while covered keeps the original geometry for
  // uncover_monitor.
  if (!before_cover_) {
    GdkRectangle before{};
    gtk_window_get_position(w, &before.x, &before.y);
    gtk_window_get_size(w, &before.width, &before.height);
    before_cover_ = before;
  }
  // The view's size request is raised too; otherwise the declared size request of a non-resizable
  // window would keep it small.
  gtk_widget_set_size_request(GTK_WIDGET(view()), area.width, area.height);
  gtk_window_move(w, area.x, area.y);
  gtk_window_resize(w, area.width, area.height);
#else
  (void)w;
#endif
}

void GtkAppWindow::uncover_monitor(GtkWindow* w) {
  if (!before_cover_) return;
  const GdkRectangle before = *before_cover_;
  before_cover_.reset();
  // Gives the view the size request it had from build(): none when resizable, the declared size
  // otherwise.
  if (config_.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view()), -1, -1);
  else
    gtk_widget_set_size_request(GTK_WIDGET(view()), static_cast<int>(std::lround(config_.width)),
                                static_cast<int>(std::lround(config_.height)));
  gtk_window_move(w, before.x, before.y);
  gtk_window_resize(w, before.width, before.height);
}

void GtkAppWindow::apply_size_limits(GtkWindow* w, const std::optional<LogicalSize>& min_size) {
  GdkGeometry geometry{};
  int mask = 0;
  if (min_size) {
    geometry.min_width = static_cast<int>(std::lround(min_size->width));
    geometry.min_height = static_cast<int>(std::lround(min_size->height));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config_.max_width || config_.max_height) {
    // A side left unset gets G_MAXSHORT as its limit: a max_width of 1200 alone gives 1200×32767.
    geometry.max_width = static_cast<int>(config_.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(config_.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  // Both hints are rebuilt on each call, so changing the minimum keeps the maximum; a mask of 0
  // clears both.
  gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  if (!min_size) return;
  // A window smaller than its new minimum grows to it.
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  // Example: a 400×300 window with a new minimum of 500×200 is resized to 500×300.
  if (width < geometry.min_width || height < geometry.min_height)
    gtk_window_resize(w, std::max(width, geometry.min_width),
                      std::max(height, geometry.min_height));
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
    // Integer division drops the remainder: x 301 at scale 2 moves to 150.
    gtk_window_move(w, position.x / scale, position.y / scale);
  });
}

WindowResult GtkAppWindow::apply(Setting setting) {
  WindowState state;
  {
    // A snapshot taken under mu_, so the main-thread work runs without holding the lock.
    std::lock_guard lock(mu_);
    state = state_;
  }
  const Theme theme = state.theme.value_or(desktop_theme());
  return with_window([this, setting, state, theme](GtkWindow* w) {
    switch (setting) {
      case Setting::Title:
        gtk_window_set_title(w, state.title.c_str());
        break;
      case Setting::Fullscreen:
        if (state.fullscreen_requested) {
          gtk_window_fullscreen(w);
          // A hidden window is covered later, when Command::Show runs.
          if (gtk_widget_get_visible(GTK_WIDGET(w))) cover_monitor_without_window_manager(w);
        } else {
          gtk_window_unfullscreen(w);
          // Does nothing when the window was never covered.
          uncover_monitor(w);
        }
        break;
      case Setting::MinSize:
        apply_size_limits(w, state.min_size);
        break;
      case Setting::Enabled:
        // The content takes no input; the frame can still be moved and closed.
        gtk_widget_set_sensitive(overlay_, state.enabled);
        break;
      case Setting::Attention:
        // Any attention value, whatever its kind, sets the same urgency hint.
        gtk_window_set_urgency_hint(w, state.attention.has_value());
        break;
      case Setting::Theme:
        apply_window_theme(GTK_WIDGET(w), page_->content(), theme);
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
    // Sizes in GTK units times the scale: 800 wide at scale 2 is reported as 1600.
    g.inner_size = g.outer_size = {static_cast<std::uint32_t>(width * scale),
                                   static_cast<std::uint32_t>(height * scale)};
    g.outer_position = {x * scale, y * scale};
    // Until the window is realized, inner and outer geometry are taken to be the same.
    g.inner_position = g.outer_position;
    if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && gtk_widget_get_realized(window_)) {
      GdkRectangle frame;
      // The frame extents include the window manager's decorations; the origin is where the
      // content area starts.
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
  // A window that is gone counts as neither visible nor focused.
  return r && *r;
}

bool GtkAppWindow::is_focused() const {
  auto r =
      query<bool>([this] { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_))); });
  return r && *r;
}

std::string GtkAppWindow::url() const { return page_ ? page_->url() : std::string(); }

Result<void, std::string> GtkAppWindow::eval(std::string_view script) {
  if (!page_) return Err(gone_text(config_.label));
  return page_->eval(script);
}

WindowResult GtkAppWindow::toggle_devtools() {
  if (!page_) return Err(gone_text(config_.label));
  return page_->toggle_devtools();
}

Theme GtkAppWindow::desktop_theme() const { return backend_->desktop_theme.load(); }

void GtkAppWindow::send_window_event(WindowEvent event) {
  auto self = shared_from_this();
  // Emitted directly on the main thread; otherwise a task is posted that holds its own reference
  // to the window.
  if (backend_->on_main_thread())
    emit_window_event(std::move(event));
  else
    post_to_main(
        [self, event = std::move(event)]() mutable { self->emit_window_event(std::move(event)); });
}

std::vector<std::shared_ptr<GtkPage>> GtkAppWindow::pages() const {
  std::vector<std::shared_ptr<GtkPage>> out;
  if (page_) out.push_back(page_);
  // The main page is added without the lock; only children_ needs mu_.
  std::lock_guard lock(mu_);
  for (const auto& child : children_) out.push_back(child->page());
  return out;
}

Result<std::shared_ptr<ChildWebview>, std::string> GtkAppWindow::add_child_webview(
    const ChildWebviewOptions& options) {
  // Refused before the hop to the main thread.
  if (options.incognito)
    return Err(std::string(
        "incognito webviews are not available: child views share the program's web process "
        "and its stored data"));
  auto self = shared_from_this();
  return backend_->on_main([&]() -> Result<std::shared_ptr<ChildWebview>, std::string> {
    if (!alive_ || window_ == nullptr) return Err(gone_text(config_.label));
    PageOptions page_options;
    page_options.javascript_disabled = options.javascript_disabled;
    page_options.transparent = options.transparent;
    page_options.user_agent = options.user_agent;
    page_options.child = true;
    auto page =
        std::make_shared<GtkPage>(backend_, app_, config_.label, options.label, page_options);
    auto child = std::make_shared<GtkChildView>(backend_, self, page, options);
    {
      // Recorded before the view joins the overlay, so on_child_position finds it when the overlay
      // allocates it.
      std::lock_guard lock(mu_);
      children_.push_back(child);
    }
    // Related to the window's own view: the same web process, no new one.
    page->build(view(), page_url(options.url, backend_->options.dev_server_url));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(page->view()));
    gtk_widget_show(GTK_WIDGET(page->view()));
    return std::shared_ptr<ChildWebview>(child);
  });
}

std::vector<std::shared_ptr<ChildWebview>> GtkAppWindow::child_webviews() const {
  std::lock_guard lock(mu_);
  return {children_.begin(), children_.end()};
}

void GtkAppWindow::remove_child(const GtkChildView* child) {
  std::lock_guard lock(mu_);
  // Matched by identity.
  std::erase_if(children_, [child](const auto& c) { return c.get() == child; });
}

gboolean GtkAppWindow::on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                         gpointer data) {
  auto self = lock(data);
  if (!self) return FALSE;
  // children_ is also changed from other threads under mu_.
  std::lock_guard lock(self->mu_);
  for (const auto& child : self->children_) {
    // TRUE makes the overlay use this allocation; FALSE falls back to its own placement for a
    // widget that is not a child view.
    if (GTK_WIDGET(child->page()->view()) == widget) {
      *allocation = child->allocation();
      return TRUE;
    }
  }
  return FALSE;
}

void GtkAppWindow::on_realize(GtkWidget* widget, gpointer data) {
  // The frame's theme is a property of the X window, which exists only from now on.
  if (auto self = lock(data)) {
    apply_window_theme(widget, self->page_->content(),
                       self->read_state(&WindowState::theme).value_or(self->desktop_theme()));
  }
}

void GtkAppWindow::emit_window_event(WindowEvent event) {
  // Holds the window alive while the application handles the event.
  auto self = shared_from_this();  // the handler may drop the application's reference
  event.label = config_.label;
  app_.handle_window_event(event);
}

gboolean GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto self = lock(data))
    self->emit_window_event(window_event(WindowEventKind::CloseRequested));
  // TRUE stops GTK's default handling, which would destroy the window at once.
  return TRUE;  // the application destroys the window itself when nobody kept it
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer data) {
  auto self = lock(data);
  // The exchange lets only the first "destroy" do the teardown, whether it came from
  // Command::Destroy or from elsewhere.
  if (!self || !self->alive_.exchange(false)) return;
  self->window_ = nullptr;
  self->overlay_ = nullptr;
  std::vector<std::shared_ptr<GtkChildView>> children;
  {
    std::lock_guard guard(self->mu_);
    // Swapped out under the lock; the pages are let go of outside it.
    children.swap(self->children_);
  }
  // Every page is told the window is gone so that later calls on it fail.
  for (const auto& child : children) child->page()->forget();
  if (self->page_) self->page_->forget();
  self->emit_window_event(window_event(WindowEventKind::Destroyed));
}

void GtkAppWindow::focus_changed(gpointer data, bool focused) {
  if (auto self = lock(data)) {
    {
      std::lock_guard guard(self->mu_);
      self->state_.focused = focused;
    }
    if (focused) self->attention_answered();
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
      // The first configure only records its values: INT32_MIN and -1 mean nothing was seen yet.
      // Example: (0, 0) 800×600 emits nothing; a later (10, 0) at scale 2 emits Moved at (20, 0).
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
    // Each flag is read afresh from the new window state.
    self->state_.minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->state_.maximized = (s & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    const bool fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // Left through the window manager: it is no longer asked for either.
    if (self->state_.fullscreen && !fullscreen) self->state_.fullscreen_requested = false;
    self->state_.fullscreen = fullscreen;
    // A withdrawn window counts as not visible.
    self->state_.visible = (s & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  }
  return FALSE;
}

}  // namespace zephyn::shell::gtk
