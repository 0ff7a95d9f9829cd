// The GTK 3 + WebKitGTK 4.1 back end: real windows with a webview each, the IPC bridge,
// events both ways, the tray icon and the GTK main loop. This header stays free of GTK and
// WebKit headers so that programs can build one without seeing them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/safe_open.h"
#include "shell/app.h"

namespace zephyn::shell::gtk {

// The application's own origin: pages are served from the asset table under it.
inline constexpr std::string_view kAppScheme = "zephyn";
inline constexpr std::string_view kAppOrigin = "zephyn://localhost";
// Local files shown in pages: zephyn-file://localhost/<percent-encoded absolute path>.
inline constexpr std::string_view kLocalFileScheme = "zephyn-file";
// The bytes of a reply, fetched by the page that made the call (zephyn-ipc://localhost/<token>).
inline constexpr std::string_view kReplyScheme = "zephyn-ipc";

// One answer of a custom scheme.
struct SchemeResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::uint8_t> body;
  // Streamed instead of `body` when set (local files can be large): a file already opened and
  // checked, never opened again by name.
  std::shared_ptr<FileDescriptor> file;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct GtkBackendOptions {
  // Answers a request to the application's origin from its URL path (still percent-encoded);
  // nullopt gives 404.
  std::function<std::optional<SchemeResponse>(std::string_view path)> serve_app;
  // Answers a request of the local-file scheme from its URL path (still percent-encoded).
  std::function<SchemeResponse(std::string_view path)> serve_local_file;
  // Development builds load pages from this server ("http://127.0.0.1:6130") instead of the
  // asset table; its pages then count as the program's own.
  std::optional<std::string> dev_server_url;
  // Called on the main thread once the declared windows exist and the setup hook has run
  // successfully. Tests drive the application from here.
  std::function<void(App&)> on_started;
  // Hands a link that leaves the program's own pages to the desktop (main thread); unset:
  // `xdg-open <url>`. Only http and https links get here.
  std::function<void(std::string_view url)> open_external;
  // Called on the main thread each time a window's page has finished loading.
  std::function<void(std::string_view label, std::string_view url)> on_page_loaded;
};

// Whether a display can be opened; initialises GTK on first call (main thread).
bool display_available();

// "x11", "wayland" or "other": GDK's back end for the display opened by display_available().
std::string display_backend_name();

// Whether `url` belongs to the program's own pages (the application origin, or the
// development server when one is configured). Pages elsewhere are remote.
bool is_own_page(std::string_view url, const std::optional<std::string>& dev_server_url);

// The page address of a window: its path on the application origin (or the development
// server); an absolute URL is taken as it stands.
std::string page_url(std::string_view url, const std::optional<std::string>& dev_server_url);

// The script that every webview runs in its top frame before the page: it defines the
// page's global object (window.__ZEPHYN__) over the IPC bridge. Every call it posts carries
// `key` (letters and digits), which the webview checks.
std::string bridge_init_script(std::string_view key);

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options);
  ~GtkBackend() override;

  std::string_view name() const override { return "gtk"; }
  int run(App& app, std::function<void()> on_ready) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  Result<std::shared_ptr<Window>, std::string> create_window(App& app,
                                                             const WindowConfig& config) override;
  Result<std::shared_ptr<Tray>, std::string> create_tray(App& app,
                                                         const TrayOptions& options) override;
  void deliver_event(const EventTarget& target, std::string_view name,
                     const nlohmann::json& payload) override;
  std::vector<Monitor> monitors() const override;
  Result<PhysicalPosition, std::string> cursor_position() const override;
  // GTK's own preference too, which WebKit follows for every page's prefers-color-scheme.
  void set_app_theme(std::optional<Theme> theme) override;
  // Xft.dpi of the root window's resources, read again once they change; the text scale.
  DisplaySettings display_settings() const override;
  // The session bus's notification service, GtkClipboard, and GTK's file and message dialogs.
  std::shared_ptr<NotificationService> notifications() override;
  std::shared_ptr<Clipboard> clipboard() override;
  std::shared_ptr<Dialogs> dialogs() override;
  // Grabs on X11 through a connection of their own (x11_shortcuts.cpp), opened at first use.
  std::shared_ptr<GlobalShortcuts> global_shortcuts() override;
  // Menu bars and pop-ups in GTK (gtk_menus.cpp); there once the application runs.
  std::shared_ptr<MenuHost> menus() override;

  // ----- for tests and tools, main thread only
  // Runs `body` as the body of an async function in the window's page and hands over what
  // it returns (awaited) as JSON, or the error text.
  void run_script(std::string_view label, std::string body,
                  std::function<void(Result<nlohmann::json, std::string>)> done);
  // Writes what the window's webview shows now to a PNG file.
  void snapshot_png(std::string_view label, std::filesystem::path file,
                    std::function<void(Result<void, std::string>)> done);
  // Shows `html` in the window as if it had been loaded from `base_url`.
  void load_html(std::string_view label, const std::string& html, const std::string& base_url);
  // Whether the window has a visual with an alpha channel (its transparent parts show through).
  bool has_rgba_visual(std::string_view label) const;
  // Whether events now cross to the web process once for all their target pages, through
  // the program's extension there, rather than once per page.
  bool events_through_extension() const;
  // Whether the page (a window's own or a child view's) listens to events of this name (they
  // are run only in such pages).
  bool page_listens(std::string_view label, std::string_view event) const;
  // Where a web view sits in its window's content (GTK's units), as GTK has laid it out.
  struct Allocation {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Allocation&) const = default;
  };
  std::optional<Allocation> webview_allocation(std::string_view label) const;
  // Whether two views share one web context (so one web process and its session).
  bool same_web_context(std::string_view a, std::string_view b) const;
  // Window-manager hints as GTK holds them.
  struct WindowHints {
    bool decorated = true;
    bool resizable = true;
    bool keep_above = false;
    bool skip_taskbar = false;
    bool accept_focus = true;
    bool focus_on_map = true;
    bool urgent = false;
    bool sensitive = true;
    std::string title;
  };
  std::optional<WindowHints> window_hints(std::string_view label) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<NotificationService> notifications_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<GlobalShortcuts> shortcuts_;
  std::shared_ptr<MenuHost> menus_;
};

}  // namespace zephyn::shell::gtk
