// What the GTK back end's files share; GTK and WebKit headers stay inside src/shell/gtk/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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

// Queues `fn` on the GLib main loop; safe from any thread, runs in posting order.
void post_to_main(std::function<void()> fn);

// JSON as a script literal (JSON is valid script; invalid UTF-8 is replaced).
std::string js_literal(const nlohmann::json& value);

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
  WebKitWebContext* context = nullptr;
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

  WebKitWebContext* web_context();
  std::shared_ptr<GtkAppWindow> find_window(std::string_view label) const;
  // The view of some living window, for a new one to share its web process; nullptr when
  // there is none.
  WebKitWebView* any_view() const;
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

  // ----- main thread
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Page loads so far; replies meant for an earlier page are dropped.
  std::uint64_t generation() const { return generation_.load(); }
  // Runs an event's delivery script (the same text for every target page).
  void deliver_event(const std::string& script);
  // A page is about to replace the current one: its bridge script gets a key of its own.
  void prepare_page_key();
  // Whether the page shown now has asked (plugin:event|listen) for events of this name.
  bool listens(std::string_view event) const { return listened_.count(std::string(event)) != 0; }

 private:
  WindowResult run(Command command) override;
  WindowResult apply(Setting setting) override;
  // In physical pixels: GTK's logical ones times the widget's scale factor.
  Result<Geometry, std::string> geometry() const override;
  // Runs `op` on the main thread while the window is alive; else the "window is gone" text.
  WindowResult with_window(std::function<void(GtkWindow*)> op);
  template <class T>
  Result<T, std::string> query(std::function<T()> fn) const;

  // 128 random bits as hex: the key that the page's bridge script puts on every call.
  static std::string random_key();
  void on_script_message(const std::string& text);
  // The size of the script sent, 0 when the reply was dropped.
  std::size_t send_reply(std::uint64_t generation, std::uint64_t id, const InvokeReply& reply);
  // Sends an event of this window (its label set here) to the application.
  void emit_window_event(WindowEvent event);
  void cover_monitor_without_window_manager(GtkWindow* w);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  // Keeps the focus flag and reports the change.
  static void focus_changed(gpointer self, bool focused);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  // Keeps the top frame on the program's own pages; links elsewhere go to the desktop.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  // No error page stands in for a page elsewhere that failed to load.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                 gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

  std::shared_ptr<GtkBackend::Impl> backend_;
  App& app_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;

  std::atomic<std::uint64_t> generation_{0};
  // Bridge keys, main thread only: that of the page shown, and that of the script the next
  // page gets. Both are accepted until the next page commits, then only the newer one, so a
  // key a page has seen dies with it.
  std::string page_key_;
  std::string next_page_key_;
  // The event names the page shown now listens to, main thread only; a new page starts with
  // none. Pages keep their own handler lists: an event is run only in pages listed here.
  std::unordered_set<std::string> listened_;
  // Guarded by mu_ (the base's lock), for other threads to read.
  std::string url_;
  int last_width_ = -1, last_height_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
};

}  // namespace zephyn::shell::gtk
