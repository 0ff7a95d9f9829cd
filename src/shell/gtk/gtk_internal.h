// What the GTK back end's files share; GTK and WebKit headers stay inside src/shell/gtk/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "shell/gtk/gtk_backend.h"
#include "shell/window_base.h"

namespace zephyn::shell::gtk {

inline constexpr std::string_view kLogTarget = "zephyn_app_lib::shell::gtk";

class GtkAppWindow;
class GtkPage;

// Queues `fn` on the GLib main loop; safe from any thread, runs in posting order.
void post_to_main(std::function<void()> fn);

// JSON as a script literal (JSON is valid script; invalid UTF-8 is replaced).
std::string js_literal(const nlohmann::json& value);

// Answers the reply scheme: a page fetching the bytes of a reply by their token.
void serve_reply_scheme(WebKitURISchemeRequest* request, gpointer);
// Lets go of the reply bytes held for `page`, which moved on or went (main thread).
void let_go_of_reply_bytes(const GtkPage* page);

// A monitor's name and geometry in physical pixels.
Monitor monitor_info(GdkMonitor* monitor);

// An RGBA image as a pixbuf (a copy); nullptr when the image is not valid.
GdkPixbuf* pixbuf_from_image(const Image& image);

struct GtkBackend::Impl : std::enable_shared_from_this<GtkBackend::Impl> {
  GtkBackendOptions options;
  // Set again when the loop starts; other threads ask on_main_thread() at any time.
  std::atomic<std::thread::id> main_thread;
  App* app = nullptr;
  int exit_code = 0;
  bool quit_requested = false;
  // The web context of every page of this back end, made with the first; its scheme handlers
  // and the extension's messages reach this back end through what they are registered with.
  WebKitWebContext* context = nullptr;
  // Set once the extension has said it is loaded in the web process; from then on an event
  // crosses to it once for all its target pages. Main thread only.
  bool extension_ready = false;
  std::vector<std::weak_ptr<GtkAppWindow>> windows;  // main thread only

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread.load(); }

  // Runs `fn` on the main thread and waits for its result. From the main thread it runs at
  // once; from another thread it blocks until the loop gets to it. Once the loop has ended,
  // other threads get the "loop has ended" answer at once instead of waiting for ever.
  template <class F>
  auto on_main(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    {
      std::lock_guard lock(post_mu);
      if (loop_ended) return ended_value<R>();
      post_to_main([task] { (*task)(); });
    }
    return future.get();
  }

  template <class R>
  static R ended_value() {
    if constexpr (std::is_constructible_v<R, decltype(Err(std::string()))>) {
      return R(Err(std::string("the window loop has ended")));
    } else {
      return R{};
    }
  }

  // Set when the loop has ended; calls queued before then are still run (see run()).
  std::mutex post_mu;
  bool loop_ended = false;

  // Every event name some page has listened to since the start (never fewer), for any thread
  // to skip at once an event that no page can want.
  mutable std::mutex listened_mu;
  std::unordered_set<std::string> listened_anywhere;  // guarded by listened_mu
  bool anyone_listens(std::string_view event) const {
    std::lock_guard lock(listened_mu);
    return listened_anywhere.count(std::string(event)) != 0;
  }

  ~Impl();

  // Main thread only.
  WebKitWebContext* web_context();
  std::shared_ptr<GtkAppWindow> find_window(std::string_view label) const;
  // A window's own page or a child view's, by its label.
  std::shared_ptr<GtkPage> find_page(std::string_view label) const;
  // What windows without a theme of their own show; read when the loop starts.
  std::atomic<Theme> desktop_theme{Theme::Light};
  // The view of some living window, for a new one to share its web process; nullptr when
  // there is none.
  WebKitWebView* any_view() const;
};

// Light and dark (gtk_theme.cpp): the desktop's theme, the application's on GTK's settings,
// and one window's on its frame and on its pages' content.
Theme read_desktop_theme();
void apply_app_theme(Theme theme);
void apply_window_theme(GtkWidget* window, WebKitUserContentManager* content, Theme theme);

// What a page view is built with.
struct PageOptions {
  bool javascript_disabled = false;
  bool transparent = false;
  std::optional<std::string> user_agent;
  // A window's own page stays on the program's pages; a child view may show any web page,
  // which then calls nothing.
  bool child = false;
};

// One web view with its own bridge and keys: the page that fills a window, or a child view
// inside one. Main thread, but for the few calls that say otherwise.
class GtkPage : public std::enable_shared_from_this<GtkPage> {
 public:
  GtkPage(std::shared_ptr<GtkBackend::Impl> backend, App& app, std::string window_label,
          std::string label, PageOptions options);
  ~GtkPage();

  // Makes the view, related to `related` so that it shares that view's web process (alone in
  // the shared web context when null), and starts loading `url`.
  void build(WebKitWebView* related, const std::string& url);
  // The view's widget went away with its window or its close.
  void forget();

  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }
  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  // Any thread.
  std::string url() const;
  bool alive() const { return alive_.load(); }
  // Page loads so far; replies meant for an earlier page are dropped.
  std::uint64_t generation() const { return generation_.load(); }

  // A page is about to replace the current one: its bridge script gets a key of its own.
  void prepare_page_key();
  // Runs an event's delivery script (the same text for every target page).
  void deliver_event(const std::string& script);
  // Whether the page shown now has asked (plugin:event|listen) for events of this name.
  bool listens(std::string_view event) const { return listened_.count(std::string(event)) != 0; }
  // Any thread.
  Result<void, std::string> eval(std::string_view script);
  WindowResult toggle_devtools();

 private:
  // 128 random bits as hex: the key that the page's bridge script puts on every call.
  static std::string random_key();
  void on_script_message(const std::string& text);
  // The size of the script sent, 0 when the reply was dropped.
  // Bytes in the reply are taken from it.
  std::size_t send_reply(std::uint64_t generation, std::uint64_t id, InvokeReply& reply);
  std::string gone_text() const;

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  // Keeps a window's top frame on the program's own pages; links elsewhere go to the desktop.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  // No error page stands in for a page elsewhere that failed to load in a window.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                 gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

  std::shared_ptr<GtkBackend::Impl> backend_;
  App& app_;
  const std::string window_label_;
  const std::string label_;
  const PageOptions options_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::atomic<bool> alive_{false};
  std::atomic<std::uint64_t> generation_{0};
  // Bridge keys, main thread only: that of the page shown, and that of the script the next
  // page gets. Both are accepted until the next page commits, then only the newer one, so a
  // key a page has seen dies with it.
  std::string page_key_;
  std::string next_page_key_;
  // The event names the page shown now listens to, main thread only; a new page starts with
  // none. Pages keep their own handler lists: an event is run only in pages listed here.
  std::unordered_set<std::string> listened_;
  mutable std::mutex url_mu_;
  std::string url_;
};

class GtkAppWindow;

// A child web view inside a window's content, placed by the window's overlay.
class GtkChildView : public ChildWebview {
 public:
  GtkChildView(std::shared_ptr<GtkBackend::Impl> backend, std::weak_ptr<GtkAppWindow> window,
               std::shared_ptr<GtkPage> page, const ChildWebviewOptions& options);

  const std::string& label() const override { return page_->label(); }
  const std::string& window_label() const override { return page_->window_label(); }
  std::string url() const override { return page_->url(); }
  Result<void, std::string> eval(std::string_view script) override { return page_->eval(script); }
  WindowResult toggle_devtools() override { return page_->toggle_devtools(); }
  LogicalPosition position() const override;
  LogicalSize size() const override;
  WindowResult set_position(LogicalPosition position) override;
  WindowResult set_size(LogicalSize size) override;
  WindowResult close() override;
  bool is_alive() const override { return page_->alive(); }

  const std::shared_ptr<GtkPage>& page() const { return page_; }
  // Where the overlay puts it, in GTK's (logical) units; main thread.
  GdkRectangle allocation() const;

 private:
  // Stores the new bounds and has the overlay place the view again.
  WindowResult move(std::function<void()> change);

  std::shared_ptr<GtkBackend::Impl> backend_;
  std::weak_ptr<GtkAppWindow> window_;
  std::shared_ptr<GtkPage> page_;
  mutable std::mutex mu_;
  LogicalPosition position_;
  LogicalSize size_;
};

// A top-level window with its webview.
class GtkAppWindow : public WindowBase, public std::enable_shared_from_this<GtkAppWindow> {
 public:
  GtkAppWindow(std::shared_ptr<GtkBackend::Impl> backend, App& app, WindowConfig config);
  ~GtkAppWindow() override;

  // Builds the GTK objects and starts loading the page; main thread.
  Result<void, std::string> build();

  // Each operation runs on the main thread; state flags follow GTK's own reports.
  WindowResult set_size(LogicalSize size) override;
  WindowResult set_position(LogicalPosition position) override;
  WindowResult set_physical_position(PhysicalPosition position) override;
  Result<std::optional<Monitor>, std::string> current_monitor() const override;
  // From GTK's kept size and scale alone: the full geometry asks the X server for the frame
  // and the origin, a round trip each.
  Result<PhysicalSize, std::string> inner_size() const override;
  Result<double, std::string> scale_factor() const override;
  // Visibility and focus are asked of GTK, not of the kept state.
  bool is_visible() const override;
  bool is_focused() const override;

  std::string url() const override;
  Result<void, std::string> eval(std::string_view script) override;
  WindowResult toggle_devtools() override;

  Result<std::shared_ptr<ChildWebview>, std::string> add_child_webview(
      const ChildWebviewOptions& options) override;
  std::vector<std::shared_ptr<ChildWebview>> child_webviews() const override;

  // ----- main thread
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return page_ ? page_->view() : nullptr; }
  const std::shared_ptr<GtkPage>& page() const { return page_; }
  // The window's own page first, then its child views' pages.
  std::vector<std::shared_ptr<GtkPage>> pages() const;
  // Takes a closed child view out of the window.
  void remove_child(const GtkChildView* child);
  GtkWidget* overlay() const { return overlay_; }

 private:
  WindowResult run(Command command) override;
  WindowResult apply(Setting setting) override;
  Theme desktop_theme() const override;
  void send_window_event(WindowEvent event) override;
  // In physical pixels: GTK's logical ones times the widget's scale factor.
  Result<Geometry, std::string> geometry() const override;
  // Runs `op` on the main thread while the window is alive; else the "window is gone" text.
  WindowResult with_window(std::function<void(GtkWindow*)> op);
  template <class T>
  Result<T, std::string> query(std::function<T()> fn) const;

  // Sends an event of this window (its label set here) to the application; main thread.
  void emit_window_event(WindowEvent event);
  void cover_monitor_without_window_manager(GtkWindow* w);
  // Gives back the size it had before it covered its monitor.
  void uncover_monitor(GtkWindow* w);
  // The size limits of the declaration and set_min_size, as geometry hints.
  void apply_size_limits(GtkWindow* w, const std::optional<LogicalSize>& min_size);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  // Keeps the focus flag and reports the change.
  static void focus_changed(gpointer self, bool focused);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                    gpointer self);

  std::shared_ptr<GtkBackend::Impl> backend_;
  App& app_;
  GtkWidget* window_ = nullptr;
  // The window's content: its own view, with the child views laid over it.
  GtkWidget* overlay_ = nullptr;
  std::shared_ptr<GtkPage> page_;
  // Guarded by mu_ (the base's lock), for other threads to read.
  std::vector<std::shared_ptr<GtkChildView>> children_;
  int last_width_ = -1, last_height_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  // Where the window was before it covered its monitor without a window manager.
  std::optional<GdkRectangle> before_cover_;
};

// Signal handlers hold their object weakly, so a signal racing with its end finds nothing.
template <class T, class Callback>
void connect_weak(gpointer instance, const char* signal, Callback callback,
                  const std::shared_ptr<T>& self) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new std::weak_ptr<T>(self),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
      GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

}  // namespace zephyn::shell::gtk
