/*
 * Implements the GTK back end: it starts GTK once, builds one shared WebKit web context whose
 * custom schemes are answered through the option callbacks, and runs the GTK main loop. Handlers
 * registered with WebKit hold heap-allocated weak owners of Impl, so a request answered after the
 * back end is gone falls back to a 404 or 403 answer instead of reaching freed state. Work from
 * any thread reaches the main thread as idle callbacks, and run() drains what is still queued
 * after the loop ends. An event becomes one script, is filtered to listening pages of the
 * program's own origins, and is then either handed to each page or sent once through the web
 * extension after it has reported ready. Test helpers look windows and pages up by label among
 * weakly held windows, skipping dead ones.
 */
#include "shell/gtk/gtk_backend.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "shell/bus_connect.h"
#include "shell/dbus_notifications.h"
#include "shell/display_server.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/web_extension/event_message.h"

namespace zephyn::shell::gtk {
namespace {

// The extension's folder, beside the program: code is never loaded from a folder that the
// environment names.
std::optional<std::string> extension_folder() {
  // The error_code overload does not throw; any failure, such as no /proc, gives nullopt, so no
  // extension is loaded.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path folder = exe.parent_path() / "web-extensions";
  // The folder counts only when the library itself is in it; exists() with an error code reports
  // false on failure instead of throwing.
  if (!std::filesystem::exists(folder / "libzephyn-web-extension.so", ec)) return std::nullopt;
  return folder.string();
}

// What the web context's handlers are registered with: the back end whose context it is, which
// may have gone before a request still in flight is answered.
using Owner = std::weak_ptr<GtkBackend::Impl>;

// Frees a weak owner made with new; the defaulted GClosure parameter lets the same function serve
// as the closure notify of g_signal_connect_data and, wrapped in a lambda, as the destroy notify
// of the scheme registrations.
void forget_owner(gpointer data, GClosure* = nullptr) { delete static_cast<Owner*>(data); }

// Yields null once the Impl has been destroyed, so every handler must check the result before
// using it.
std::shared_ptr<GtkBackend::Impl> owner_of(gpointer data) {
  return static_cast<Owner*>(data)->lock();
}

// Only the extension's ready message is taken; FALSE leaves other messages to other handlers, and
// TRUE is returned even when the back end is already gone.
gboolean on_extension_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kExtensionReadyMessage) != 0) return FALSE;
  if (auto backend = owner_of(data)) backend->extension_ready = true;
  return TRUE;
}

// G_SOURCE_REMOVE makes each posted function run once; its heap copy is deleted by delete_posted,
// which GLib calls when the source is destroyed.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A valid file is streamed from a duplicate of its descriptor, so the FileDescriptor stays owned
// by its shared_ptr while the stream closes only its own copy, and the length comes from fstat. If
// duplicating or fstat fails, the answer becomes a 404 text body. Without a file the body bytes
// are served from memory.
void finish_with(WebKitURISchemeRequest* request, SchemeResponse response) {
  GInputStream* stream = nullptr;
  gint64 length = -1;
  if (response.file && response.file->valid()) {
    struct stat st {};
    // F_DUPFD_CLOEXEC keeps the copy from being inherited by child processes started later.
    const int fd = ::fcntl(response.file->get(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      length = static_cast<gint64>(st.st_size);
      stream = g_unix_input_stream_new(fd, TRUE);  // closes its copy of the descriptor
    } else {
      // Only a descriptor that was actually duplicated is closed; the 404 body set here is then
      // served by the memory branch below.
      if (fd >= 0) ::close(fd);
      response.status = 404;
      response.mime_type = "text/plain";
      const std::string text = "not found";
      response.body.assign(text.begin(), text.end());
    }
  }
  if (stream == nullptr) {
    // g_bytes_new copies the body, so the stream does not depend on the response's vector, which
    // dies when this function returns; the stream keeps its own reference, which is why the local
    // one is dropped right after.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    length = static_cast<gint64>(response.body.size());
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
  if (!response.mime_type.empty())
    webkit_uri_scheme_response_set_content_type(out, response.mime_type.c_str());
  // Headers given here replace WebKit's own, so the media type goes in them as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.mime_type.empty())
    soup_message_headers_replace(headers, "Content-Type", response.mime_type.c_str());
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  // WebKit holds its own references once the request is finished, so the local references to the
  // response and stream are released here.
  g_object_unref(out);
  g_object_unref(stream);
}

// Builds a short text answer: plain(404, "not found") gives status 404, text/plain and a 9-byte
// body.
SchemeResponse plain(int status, std::string_view text) {
  SchemeResponse r;
  r.status = status;
  r.mime_type = "text/plain";
  r.body.assign(text.begin(), text.end());
  return r;
}

// A back end that is gone, an unset serve_app or a nullopt from it all give 404; a null path from
// WebKit is passed on as "/".
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto backend = owner_of(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<SchemeResponse> response;
  if (backend && backend->options.serve_app)
    response = backend->options.serve_app(path ? path : "/");
  finish_with(request, response ? std::move(*response) : plain(404, "not found"));
}

// Unlike the app scheme, a missing back end or handler gives 403, so local files are refused
// outright unless the program supplies a handler.
void serve_local_file_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto backend = owner_of(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!backend || !backend->options.serve_local_file) {
    finish_with(request, plain(403, "forbidden"));
    return;
  }
  SchemeResponse response = backend->options.serve_local_file(path ? path : "/");
  // Pages of the application origin may read local files with fetch(); no other origin may.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  finish_with(request, std::move(response));
}

}  // namespace

// The function is moved to the heap so it outlives this call; queued on the default main context
// at G_PRIORITY_DEFAULT, it runs on the thread iterating that context, ahead of GTK's
// idle-priority layout and drawing.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

std::string js_literal(const nlohmann::json& value) {
  // Raw JSON texts (records written in their declared key order) are spliced in as they are.
  return write_json(value);
}

// Expects tightly packed 8-bit RGBA rows: a width of 16 gives a row stride of 64 bytes. The pixbuf
// keeps its own reference to the bytes, so the local one is released; an invalid image gives null.
GdkPixbuf* pixbuf_from_image(const Image& image) {
  if (!image.valid()) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba->data(), image.rgba->size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

bool display_available() {
  // A function-local static is initialised once, so GTK is set up on the first call and later
  // calls return the cached result.
  static const bool available = [] {
    const auto env = [](std::string_view name) -> std::optional<std::string> {
      const char* value = g_getenv(std::string(name).c_str());
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // The allowed GDK back ends only take effect when set before GTK opens its display, hence
    // before gtk_init_check.
    if (auto backends = preferred_gdk_backends(env)) gdk_set_allowed_backends(backends->c_str());
    // Before GTK: its accessibility bridge and portals would wait for ever on a session bus
    // that takes the connection and never answers.
    if (auto why = guard_session_bus()) {
      logging::warn(kLogTarget,
                    "Session bus: {}; notifications fail, the tray icon and revealed files take "
                    "their other ways, and the toolkit is kept from waiting for it",
                    *why);
    }
    // gtk_init_check reports failure instead of exiting the process when no display can be opened.
    const bool ok = gtk_init_check(nullptr, nullptr);
    // GTK adopts the user's locale; numbers must keep being written and read with a ".".
    setlocale(LC_NUMERIC, "C");
    return ok;
  }();
  return available;
}

bool is_own_page(std::string_view url, const std::optional<std::string>& dev_server_url) {
  // The development server counts only when it is configured; otherwise only the application
  // origin does.
  return under_origin(url, kAppOrigin) || (dev_server_url && under_origin(url, *dev_server_url));
}

std::string page_url(std::string_view url, const std::optional<std::string>& dev_server_url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  std::string base = dev_server_url ? *dev_server_url : std::string(kAppOrigin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (url.empty() || url.front() != '/') base += '/';
  return base + std::string(url);
}

// The context is created on first use and cached; every later call returns the same one, which the
// destructor releases.
WebKitWebContext* GtkBackend::Impl::web_context() {
  if (context != nullptr) return context;
  context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kAppScheme, kLocalFileScheme, kReplyScheme}) {
    const std::string name(scheme);
    // Secure, so pages get secure-context features; CORS-enabled, so fetch and workers work.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // The app and local-file handlers each get their own weak owner, freed through forget_owner when
  // WebKit drops the registration; the reply scheme's handler takes no data.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_scheme,
                                         new Owner(weak_from_this()),
                                         [](gpointer data) { forget_owner(data); });
  webkit_web_context_register_uri_scheme(context, std::string(kLocalFileScheme).c_str(),
                                         serve_local_file_scheme, new Owner(weak_from_this()),
                                         [](gpointer data) { forget_owner(data); });
  webkit_web_context_register_uri_scheme(context, std::string(kReplyScheme).c_str(),
                                         serve_reply_scheme, nullptr, nullptr);
  // Without the library, no ready message is ever handled, extension_ready stays false and events
  // reach each page by its own script.
  if (auto folder = extension_folder()) {
    g_signal_connect_data(context, "user-message-received", G_CALLBACK(on_extension_message),
                          new Owner(weak_from_this()), forget_owner, GConnectFlags{});
    webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  } else {
    logging::warn(kLogTarget, "The web extension was not found; events go to each page alone");
  }
  return context;
}

GtkBackend::Impl::~Impl() {
  if (context != nullptr) g_object_unref(context);
}

// Returns the first live window with this label; expired or dead entries are skipped, not removed,
// and null means no match.
std::shared_ptr<GtkAppWindow> GtkBackend::Impl::find_window(std::string_view label) const {
  for (const auto& weak : windows) {
    if (auto w = weak.lock(); w && w->is_alive() && w->label() == label) return w;
  }
  return nullptr;
}

// Searches the pages of every live window, so a child view's label is found too; the first match
// wins.
std::shared_ptr<GtkPage> GtkBackend::Impl::find_page(std::string_view label) const {
  for (const auto& weak : windows) {
    auto w = weak.lock();
    if (!w || !w->is_alive()) continue;
    for (auto& page : w->pages()) {
      if (page->alive() && page->label() == label) return page;
    }
  }
  return nullptr;
}

WebKitWebView* GtkBackend::Impl::any_view() const {
  for (const auto& weak : windows) {
    if (auto w = weak.lock(); w && w->is_alive() && w->view() != nullptr) return w->view();
  }
  return nullptr;
}

// The main thread is recorded here and again in run(), in case run() is entered on another thread.
GtkBackend::GtkBackend(GtkBackendOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->main_thread = std::this_thread::get_id();
}

GtkBackend::~GtkBackend() = default;

// Without a display it returns 1 before the loop starts. on_ready is posted so it runs inside the
// loop, and on_started is skipped if exit was requested meanwhile.
int GtkBackend::run(App& app, std::function<void()> on_ready) {
  if (!display_available()) {
    logging::error(
        kLogTarget,
        "Cannot open a display: set DISPLAY, or run under xvfb-run, or use zephyn-headless");
    return 1;
  }
  impl_->main_thread = std::this_thread::get_id();
  impl_->app = &app;
  impl_->desktop_theme = read_desktop_theme();
  post([this, &app, on_ready = std::move(on_ready)] {
    on_ready();
    if (!impl_->quit_requested && impl_->options.on_started) impl_->options.on_started(app);
  });
  gtk_main();
  {
    // loop_ended is written while holding post_mu.
    std::lock_guard lock(impl_->post_mu);
    impl_->loop_ended = true;
  }
  // Work queued before the end still runs, so that no thread is left waiting for its answer.
  // Bounded: sources that keep re-arming themselves must not hold the exit up.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return impl_->exit_code;
}

// On the main thread the flag is set at once so that a later exit call or on_started sees it;
// elsewhere the posted lambda sets it and, holding only a weak pointer, does nothing once the back
// end is gone. The first request's code wins: exit(2) then exit(3) gives 2.
void GtkBackend::exit(int code) {
  std::weak_ptr<Impl> weak = impl_;
  auto quit = [weak, code] {
    auto impl = weak.lock();
    if (!impl || impl->quit_requested) return;
    impl->quit_requested = true;
    impl->exit_code = code;
    gtk_main_quit();
  };
  if (impl_->on_main_thread()) {
    // Mark it now so that nothing else starts; the loop itself ends from an idle callback.
    if (impl_->quit_requested) return;
    impl_->quit_requested = true;
    impl_->exit_code = code;
    // Quitting from an idle callback also works when exit is called before gtk_main has started,
    // since the callback runs inside the loop.
    post([] { gtk_main_quit(); });
  } else {
    post(std::move(quit));
  }
}

void GtkBackend::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool GtkBackend::is_main_thread() const { return impl_->on_main_thread(); }

Result<std::shared_ptr<Window>, std::string> GtkBackend::create_window(App& app,
                                                                       const WindowConfig& config) {
  // If build fails, its error is returned and the window is never registered.
  return impl_->on_main([&]() -> Result<std::shared_ptr<Window>, std::string> {
    auto window = std::make_shared<GtkAppWindow>(impl_, app, config);
    if (auto built = window->build(); !built) return Err(built.error());
    // Expired entries are pruned first so the list does not grow with closed windows; windows are
    // held weakly, so the caller's pointer keeps each alive.
    std::erase_if(impl_->windows, [](const auto& w) { return w.expired(); });
    impl_->windows.push_back(window);
    return std::shared_ptr<Window>(window);
  });
}

Result<std::shared_ptr<Tray>, std::string> GtkBackend::create_tray(App& app,
                                                                   const TrayOptions& options) {
  return impl_->on_main([&]() -> Result<std::shared_ptr<Tray>, std::string> {
    return make_status_icon(impl_, app, options);
  });
}

void GtkBackend::deliver_event(const EventTarget& target, std::string_view name,
                               const nlohmann::json& payload) {
  // Pages run only the events they listen to; one that no page has ever asked for is dropped
  // here, before its script is made.
  if (!impl_->anyone_listens(name)) return;
  // The queued job holds only a weak pointer, so delivery is dropped if the back end is destroyed
  // before it runs.
  std::weak_ptr<Impl> weak = impl_;
  // One script for every target page, built here rather than once per window.
  auto script = std::make_shared<const std::string>(
      "window.__ZEPHYN_IPC__ && window.__ZEPHYN_IPC__.event(" + js_literal(std::string(name)) +
      ", " + js_literal(payload) + ");");
  // Pages are chosen when the job runs on the main thread, so the set reflects the windows and
  // listeners at that moment.
  post([weak, target, script, event = std::string(name)] {
    auto impl = weak.lock();
    if (!impl) return;
    std::vector<std::shared_ptr<GtkPage>> targets;
    for (const auto& w : impl->windows) {
      auto window = w.lock();
      if (!window || !window->is_alive()) continue;
      for (auto& page : window->pages()) {
        if (!page->alive() || page->view() == nullptr) continue;
        // A Window target matches by page label; every other kind reaches each listening page.
        if (target.kind == EventTarget::Kind::Window && page->label() != target.label) continue;
        if (!page->listens(event)) continue;
        // The program's events (tokens among them) are for its own pages only.
        const char* uri = webkit_web_view_get_uri(page->view());
        if (!is_own_page(uri ? uri : "", impl->options.dev_server_url)) continue;
        targets.push_back(std::move(page));
      }
    }
    if (targets.empty()) return;
    // Until the extension reports ready, each target page runs the script through its own
    // delivery.
    if (!impl->extension_ready) {
      for (const auto& window : targets) window->deliver_event(*script);
      return;
    }
    // One message for every target page; the extension looks at each page's origin again.
    // It travels on the same connection as script calls and replies, so their order holds.
    GVariantBuilder origins;
    g_variant_builder_init(&origins, G_VARIANT_TYPE_STRING_ARRAY);
    g_variant_builder_add(&origins, "s", std::string(kAppOrigin).c_str());
    if (impl->options.dev_server_url)
      g_variant_builder_add(&origins, "s", impl->options.dev_server_url->c_str());
    std::vector<guint64> ids;
    for (const auto& window : targets) ids.push_back(webkit_web_view_get_page_id(window->view()));
    // The message carries the allowed origins, the target page ids and the script bytes including
    // the terminating NUL, hence size() + 1.
    GVariant* params = g_variant_new(
        "(as@at@ay)", &origins,
        g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, ids.data(), ids.size(), sizeof(guint64)),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, script->c_str(), script->size() + 1, 1));
    // The context already exists here, since extension_ready is set only by a handler registered
    // on it.
    webkit_web_context_send_message_to_all_extensions(
        impl->web_context(), webkit_user_message_new(kEventMessage, params));
  });
}

// True only after the extension's ready message has been received.
bool GtkBackend::events_through_extension() const { return impl_->extension_ready; }

// False when no live page has this label.
bool GtkBackend::page_listens(std::string_view label, std::string_view event) const {
  auto page = impl_->find_page(label);
  return page && page->listens(event);
}

// The service is made on first call and the same one is returned afterwards.
std::shared_ptr<NotificationService> GtkBackend::notifications() {
  if (!notifications_) notifications_ = make_dbus_notification_service();
  return notifications_;
}

// GDK reports logical units, so geometry is multiplied by the integer scale: 1920x1080 at (1920,
// 0) with scale 2 becomes 3840x2160 at (3840, 0). A null model leaves the name unset.
Monitor monitor_info(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.size = {static_cast<std::uint32_t>(area.width * scale),
            static_cast<std::uint32_t>(area.height * scale)};
  m.position = {area.x * scale, area.y * scale};
  m.scale_factor = scale;
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  m.work_area = {{work.x * scale, work.y * scale},
                 {static_cast<std::uint32_t>(work.width * scale),
                  static_cast<std::uint32_t>(work.height * scale)}};
  return m;
}

std::vector<Monitor> GtkBackend::monitors() const {
  return impl_->on_main([]() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    // Without a default display the list is empty.
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
    }
    return out;
  });
}

// An unknown label calls done at once with "no window <label>". Call lives on the heap until the
// async callback takes it back into a unique_ptr.
void GtkBackend::run_script(std::string_view label, std::string body,
                            std::function<void(Result<nlohmann::json, std::string>)> done) {
  auto window = impl_->find_page(label);
  if (!window) {
    done(Err(std::string("no window ") + std::string(label)));
    return;
  }
  struct Call {
    std::function<void(Result<nlohmann::json, std::string>)> done;
  };
  auto* call = new Call{std::move(done)};
  webkit_web_view_call_async_javascript_function(
      window->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error ? error->message : "script failed";
          if (error) g_error_free(error);
          call->done(Err(std::move(text)));
          return;
        }
        // Undefined, a failed conversion and a result nested too deep all come back as JSON null.
        nlohmann::json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text) {
            OutsideJson parsed = parse_outside_json(text);
            // A page's result nested past the limit is not taken.
            if (!parsed.too_deep) out = std::move(parsed.value);
          }
          g_free(text);
        }
        g_object_unref(value);
        call->done(std::move(out));
      },
      call);
}

// Only the visible region is captured; the path is moved into Call so it outlives the caller.
// Errors carry GError's message or cairo's status text, and success calls done with an empty
// result.
void GtkBackend::snapshot_png(std::string_view label, std::filesystem::path file,
                              std::function<void(Result<void, std::string>)> done) {
  auto window = impl_->find_window(label);
  if (!window) {
    done(Err(std::string("no window ") + std::string(label)));
    return;
  }
  struct Call {
    std::filesystem::path file;
    std::function<void(Result<void, std::string>)> done;
  };
  auto* call = new Call{std::move(file), std::move(done)};
  webkit_web_view_get_snapshot(
      window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string text = error ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          call->done(Err(std::move(text)));
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, call->file.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          call->done(Err(std::string(cairo_status_to_string(status))));
          return;
        }
        call->done({});
      },
      call);
}

void GtkBackend::load_html(std::string_view label, const std::string& html,
                           const std::string& base_url) {
  // An unknown label does nothing and reports nothing.
  if (auto window = impl_->find_page(label)) {
    // Shown without an answer to decide on, so the key is renewed here.
    window->prepare_page_key();
    webkit_web_view_load_html(window->view(), html.c_str(), base_url.c_str());
  }
}

// False for an unknown label or a null visual; otherwise true only when the widget's visual is the
// screen's RGBA visual.
bool GtkBackend::has_rgba_visual(std::string_view label) const {
  auto window = impl_->find_window(label);
  if (!window) return false;
  GdkVisual* visual = gtk_widget_get_visual(window->widget());
  return visual != nullptr &&
         visual == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->widget()));
}

std::optional<GtkBackend::WindowHints> GtkBackend::window_hints(std::string_view label) const {
  auto window = impl_->find_window(label);
  if (!window) return std::nullopt;
  GtkWindow* w = GTK_WINDOW(window->widget());
  WindowHints hints;
  hints.decorated = gtk_window_get_decorated(w);
  hints.resizable = gtk_window_get_resizable(w);
  // Keep-above is taken from the window's own record, not from GTK.
  hints.keep_above = window->is_always_on_top();
  hints.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
  hints.accept_focus = gtk_window_get_accept_focus(w);
  hints.focus_on_map = gtk_window_get_focus_on_map(w);
  hints.urgent = gtk_window_get_urgency_hint(w);
  // Without an overlay the window counts as insensitive; a missing title gives an empty string.
  hints.sensitive = window->overlay() != nullptr && gtk_widget_get_sensitive(window->overlay());
  hints.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
  return hints;
}

}  // namespace zephyn::shell::gtk
