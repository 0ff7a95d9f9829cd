// The application: its windows by label, events both ways, the IPC bridge with its
// permission check, paths, the tray, platform modules and the event loop.
// A back end (headless or GTK) supplies the platform part through `Backend`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/event.h"
#include "shell/geometry.h"
#include "shell/ipc.h"
#include "shell/module.h"
#include "shell/paths.h"
#include "shell/resources.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace zephyn {
class Runtime;
}  // namespace zephyn

namespace zephyn::shell {

class App;
class Clipboard;
class Dialogs;
class NotificationService;
class GlobalShortcuts;
class MenuHost;
class MenuHub;

struct AppInfo {
  std::string name;        // product name
  std::string version;     // "3.0.9"
  std::string identifier;  // names the per-user folders
};

// Decides a "plugin:" call: Ok to let it through, else the refusal text.
using PermissionCheck = std::function<Result<void, std::string>(
    std::string_view command_key, std::string_view window_label, std::string_view webview_label,
    bool local_origin)>;

// What the application is built from: the manifest's part that the desktop layer reads.
struct AppContext {
  AppInfo info;
  std::vector<WindowConfig> windows;  // predeclared windows, created at start in this order
  std::optional<Image> default_window_icon;
  PermissionCheck permission_check;                     // unset: every "plugin:" call is refused
  std::map<std::string, nlohmann::json> module_config;  // by module name
  // Where the paths come from; the process environment unless a test supplies one.
  Paths::EnvReader env;
};

// Handles an invocation of an application command (one that is not "plugin:");
// returns false when the name is unknown, and must not have replied then.
using InvokeHandler = std::function<bool(App&, Invocation&)>;
// Runs once on the main thread when the loop is ready and the declared windows exist.
using SetupHook = std::function<Result<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(App&, WindowEvent&)>;

// What the desktop says about display and text scaling; a value it does not set is absent.
struct DisplaySettings {
  std::optional<double> xft_dpi;              // Xft.dpi of the X resource database
  std::optional<double> text_scaling_factor;  // the GNOME text-scaling-factor setting
};

// The platform part of the application. Everything runs on the main thread unless noted.
// Appends the JSON text of the i-th of several payloads to `out`.
using PayloadWriter = std::function<void(std::string& out, std::size_t i)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string_view name() const = 0;

  // Runs the event loop on the calling thread, which becomes the main thread; calls
  // `on_ready` from inside the loop once it runs. Returns the exit code given to exit().
  virtual int run(App& app, std::function<void()> on_ready) = 0;
  // Ends the loop with this code. Any thread.
  virtual void exit(int code) = 0;
  // Start-up failed with `text`: ends the loop with `code`. A back end whose requests are
  // answered one by one answers the ones already waiting with `text` first. Main thread.
  virtual void end_start(int code, const std::string& text) {
    (void)text;
    exit(code);
  }
  // Runs `fn` on the main thread, in posting order. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  virtual Result<std::shared_ptr<Window>, std::string> create_window(
      App& app, const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<Tray>, std::string> create_tray(App& app,
                                                                 const TrayOptions& options) = 0;
  // Hands an emitted event to the pages it targets. Any thread.
  virtual void deliver_event(const EventTarget& target, std::string_view name,
                             const nlohmann::json& payload) = 0;
  // Hands `count` events of one name to the same pages, in order: the i-th payload is the JSON
  // text write_payload(out, i) appends to `out`. The default delivers them one at a time.
  // Any thread.
  virtual void deliver_events(const EventTarget& target, std::string_view name, std::size_t count,
                              const PayloadWriter& write_payload);
  virtual std::vector<Monitor> monitors() const = 0;
  // Where the pointer is, in physical screen pixels.
  virtual Result<PhysicalPosition, std::string> cursor_position() const = 0;
  // Every window now shows `theme`; none: each follows the desktop again. The default
  // has nothing to set beyond the windows themselves.
  virtual void set_app_theme(std::optional<Theme> theme);
  // Key combinations taken for the whole desktop, and window menu bars and pop-up menus; each
  // made once and kept by the back end, none on one without it. Main thread.
  virtual std::shared_ptr<GlobalShortcuts> global_shortcuts() { return nullptr; }
  virtual std::shared_ptr<MenuHost> menus() { return nullptr; }
  // The default knows no display of its own and reads the text scale from GSettings.
  virtual DisplaySettings display_settings() const;

  // Starts a program by argument vector (never through a shell) and does not wait for it.
  // The default starts it for real; a back end may record it instead.
  virtual Result<void, std::string> launch(const std::vector<std::string>& argv);

  // The desktop's notification service, the system clipboard and the dialogs, each made once
  // and kept by the back end; none on a back end without it. Main thread.
  virtual std::shared_ptr<NotificationService> notifications() { return nullptr; }
  virtual std::shared_ptr<Clipboard> clipboard() { return nullptr; }
  virtual std::shared_ptr<Dialogs> dialogs() { return nullptr; }
};

// What building an application gives: the application, or an exit status when a module
// ended the start early (a second instance hands over and leaves).
struct BuildOutcome {
  std::unique_ptr<App> app;
  std::optional<int> exit_code;
};

class AppBuilder {
 public:
  AppBuilder& module(std::unique_ptr<Module> module);
  // Takes the place of the desktop layer's own module of that name (the program's fuller one).
  AppBuilder& core_module(std::unique_ptr<Module> module);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);

  // Makes the application and starts every module in registration order. The application's
  // tasks and blocking work run on `runtime`, which must outlive it.
  Result<BuildOutcome, std::string> build(AppContext context, Runtime& runtime,
                                          std::unique_ptr<Backend> backend);

 private:
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::unique_ptr<Module>> core_modules_;
  WindowEventHandler window_event_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& info() const { return context_.info; }
  const AppContext& context() const { return context_; }
  Backend& backend() { return *backend_; }
  // Where the application's tasks and blocking work run.
  Runtime& runtime() const { return *runtime_; }
  const Paths& path() const { return paths_; }

  // Runs the event loop until exit(): creates the declared windows, then runs the setup
  // hook; a failure of either ends the loop with status 1. Returns the exit status.
  int run();
  void exit(int code);
  void run_on_main_thread(std::function<void()> fn);

  // ----- windows
  Result<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;  // in creation order
  // Adds a child web view to a window; its label may name no other window or web view.
  Result<std::shared_ptr<ChildWebview>, std::string> create_child_webview(
      std::string_view window_label, const ChildWebviewOptions& options);
  std::shared_ptr<ChildWebview> child_webview(std::string_view label) const;
  // Closes a child web view and frees the resources its page held.
  WindowResult close_child_webview(std::string_view label);

  // ----- application-wide settings
  // Sets every window's theme (none: each follows the desktop), and the application's.
  void set_app_theme(std::optional<Theme> theme);
  std::optional<Theme> app_theme() const;
  // Whether pages may open the web inspector (off unless the settings turn it on).
  void set_devtools_enabled(bool enabled) { devtools_enabled_ = enabled; }
  bool devtools_enabled() const { return devtools_enabled_; }

  // ----- application-level listeners of pages: "theme-changed", "window-created",
  // "window-destroyed"; each message posted on the listener's channel is the event's payload.
  std::uint64_t add_app_listener(std::string event, Channel channel);
  bool remove_app_listener(std::string_view event, std::uint64_t id);
  // Posts the payload to every listener of `event`; a listener whose page is gone is dropped.
  void notify_app_listeners(std::string_view event, const nlohmann::json& payload);

  // ----- events
  // To every page and native listener.
  Result<void, std::string> emit(std::string_view event, const nlohmann::json& payload);
  // To the page of one window, and to native listeners.
  Result<void, std::string> emit_to(std::string_view label, std::string_view event,
                                    const nlohmann::json& payload);
  // `count` events of one name to every page and native listener, as `count` emit() calls
  // would deliver them, in order: the i-th payload is the JSON text write_payload(out, i)
  // appends to `out`. The back end gets them in one go while no native listener listens to
  // `event`; otherwise each goes on its own, followed by its listeners, and a listener that
  // throws lets the rest still go before the first exception is thrown on.
  Result<void, std::string> emit_all(std::string_view event, std::size_t count,
                                     const PayloadWriter& write_payload);
  EventListenerId listen(std::string event, EventHandler handler);
  void unlisten(EventListenerId id);
  // An event that a page emitted (source_window set); goes where a native one would.
  Result<void, std::string> emit_from_page(std::string_view source_window,
                                           const EventTarget& target, std::string_view event,
                                           const nlohmann::json& payload);

  // ----- tray
  Result<std::shared_ptr<Tray>, std::string> create_tray(TrayOptions options);
  std::shared_ptr<Tray> tray_by_id(std::string_view id) const;
  std::vector<std::shared_ptr<Tray>> trays() const;
  bool remove_tray(std::string_view id);

  // ----- the rest
  std::optional<Image> default_window_icon() const { return context_.default_window_icon; }
  std::vector<std::string> preferred_languages() const;
  // The resources of that webview's page; its table is closed when the webview is destroyed.
  ResourceTable& resources(std::string_view webview_label);
  // The same table, for work that finishes later (on another thread): what it adds once the
  // webview is gone is closed at once.
  std::shared_ptr<ResourceTable> resource_table(std::string_view webview_label);
  Module* module(std::string_view name) const;
  template <class M>
  M* module_as(std::string_view name) const {
    return dynamic_cast<M*>(module(name));
  }

  // ----- called by back ends, on the main thread
  // Routes a page's call: "plugin:" calls pass the permission check and go to their
  // module; other names go to the invoke handler; unknown names are refused.
  void handle_invocation(Invocation inv);
  // Passes the event to the window-event handler; a close request that nobody prevented
  // destroys the window; a destroyed window leaves the registry.
  void handle_window_event(WindowEvent& event);
  // Hands a tray icon's event to the handler given when the icon was made.
  void handle_tray_event(const TrayIconEvent& event);

 private:
  friend class AppBuilder;
  friend class MenuHub;  // keeps the hub of this application's menus, made at its first use
  App(AppContext context, Runtime& runtime, std::unique_ptr<Backend> backend);
  // Logs "Failed to setup app: <error>" and ends the loop with status 1.
  void end_start(const std::string& error);
  void route_invocation(Invocation& inv);
  void deliver(const EventTarget& target, std::string_view event, const nlohmann::json& payload,
               std::string_view source_window);

  AppContext context_;
  Runtime* runtime_;
  std::unique_ptr<Backend> backend_;
  Paths paths_;
  WindowEventHandler window_event_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;

  std::vector<std::unique_ptr<Module>> modules_;  // registered, in order
  std::map<std::string, std::unique_ptr<Module>, std::less<>> core_modules_;

  mutable std::mutex windows_mu_;
  std::vector<std::shared_ptr<Window>> windows_;

  mutable std::mutex listeners_mu_;
  struct Listener {
    EventListenerId id;
    std::string event;
    std::shared_ptr<EventHandler> handler;
  };
  std::vector<Listener> listeners_;
  EventListenerId next_listener_ = 1;

  mutable std::mutex menu_hub_mu_;
  std::shared_ptr<MenuHub> menu_hub_;

  std::atomic<bool> devtools_enabled_{false};
  mutable std::mutex theme_mu_;
  std::optional<Theme> app_theme_;

  mutable std::mutex app_listeners_mu_;
  struct AppListener {
    std::uint64_t id;
    std::string event;
    Channel channel;
  };
  std::vector<AppListener> app_listeners_;
  std::uint64_t next_app_listener_ = 1;

  mutable std::mutex trays_mu_;
  std::vector<std::shared_ptr<Tray>> trays_;
  std::map<std::string, std::shared_ptr<TrayIconHandler>, std::less<>> tray_handlers_;

  std::mutex resources_mu_;
  std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resources_;  // last: its
  // resources' close hooks may still reach the trays and the back end
};

}  // namespace zephyn::shell
