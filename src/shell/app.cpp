/*
 * Implements the application object: windows, trays, event listeners, application listeners and
 * per-webview resource tables, each kept behind its own mutex, while all platform work goes to the
 * owned Backend. Methods mostly copy what they need under a lock and act after releasing it, so
 * callbacks may re-enter the App. Emitted events go through one validation step and then
 * deliver(), which hands the backend a payload written once as JSON text and then runs the
 * matching native handlers. Page calls pass from handle_invocation to route_invocation, through
 * the permission check, to a core module, a registered module or the invoke handler. Destroyed
 * windows leave the registry and close the resource tables of every label that no longer belongs
 * to a living window or child view.
 */
#include "shell/app.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/json_kind.h"
#include "base/json_write.h"
#include "base/log.h"
#include "shell/languages.h"

extern char** environ;

namespace zephyn::shell {
namespace {
// Log target for the start-up failure written by end_start.
constexpr std::string_view kTarget = "zephyn_shell";

// emit_from_page and emit_all both use this check, so each refuses a bad name before anything is
// delivered.
Result<void, std::string> check_event_name(std::string_view event) {
  if (is_valid_event_name(event)) return {};
  return Err(fmt::format(
      "invalid event name `{}`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed",
      event));
}
}  // namespace

// ---------------------------------------------------------------- Backend

Result<void, std::string> Backend::launch(const std::vector<std::string>& argv) {
  // With an empty vector, args[0] would be the terminating null, so it is refused before the
  // argument list is built.
  if (argv.empty()) return Err(std::string("nothing to start"));
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; these point into argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno,
  // so rc itself goes to strerror.
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Err(fmt::format("failed to start {}: {}", argv[0], std::strerror(rc)));
  // Reap the child so it does not linger as a zombie; nobody waits for its outcome.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

// App::set_app_theme has already set each window's theme before this runs.
void Backend::set_app_theme(std::optional<Theme>) {}

// Each payload gets a fresh string and goes on as raw JSON text, so the backend does not parse it
// again; a count of zero delivers nothing.
void Backend::deliver_events(const EventTarget& target, std::string_view name, std::size_t count,
                             const PayloadWriter& write_payload) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    write_payload(text, i);
    deliver_event(target, name, raw_json(std::move(text)));
  }
}

// ---------------------------------------------------------------- App

App::App(AppContext context, Runtime& runtime, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      runtime_(&runtime),
      backend_(std::move(backend)),
      paths_(context_.info.identifier, context_.env) {}

// The tables are closed after resources_mu_ is released: a close hook that reaches resource_table
// would otherwise block on the non-recursive mutex.
App::~App() {
  // The pages' resources go while everything they may reach on closing is still there.
  std::vector<ResourceTable*> tables;
  {
    std::lock_guard lock(resources_mu_);
    for (auto& [label, table] : resources_) tables.push_back(table.get());
  }
  for (auto* table : tables) table->close_all();
  // Modules may hold threads that call back into the application: stop them first.
  modules_.clear();
  core_modules_.clear();
}

int App::run() {
  return backend_->run(*this, [this] {
    // Runs inside the loop via on_ready. Configs with create unset are skipped. The first failure
    // stops it, so later windows are not created and setup does not run.
    for (const auto& config : context_.windows) {
      if (!config.create) continue;
      if (auto r = create_window(config); !r) {
        end_start(r.error());
        return;
      }
    }
    if (setup_) {
      if (auto r = setup_(*this); !r) {
        end_start(r.error());
        return;
      }
    }
  });
}

void App::end_start(const std::string& error) {
  const std::string text = fmt::format("Failed to setup app: {}", error);
  logging::error(kTarget, "{}", text);
  backend_->end_start(1, text);
}

void App::exit(int code) { backend_->exit(code); }

// On the main thread, fn has already run when this returns; from any other thread it is only
// queued.
void App::run_on_main_thread(std::function<void()> fn) {
  if (backend_->is_main_thread()) {
    fn();
  } else {
    backend_->post(std::move(fn));
  }
}

// A label must be unused by every window and child webview. If the backend fails, nothing is
// registered and no listener is told.
Result<std::shared_ptr<Window>, std::string> App::create_window(const WindowConfig& config) {
  if (config.label.empty()) return Err(std::string("a window needs a label"));
  if (get_window(config.label)) {
    return Err(fmt::format("a window with label `{}` already exists", config.label));
  }
  if (child_webview(config.label)) {
    return Err(fmt::format("a webview with label `{}` already exists", config.label));
  }
  WindowConfig made = config;
  // A window made while the application has a theme of its own shows it too.
  if (!made.theme) made.theme = app_theme();
  auto window = backend_->create_window(*this, made);
  if (!window) return window;
  {
    std::lock_guard lock(windows_mu_);
    windows_.push_back(*window);
  }
  // The payload sent to "window-created" listeners is the label string.
  notify_app_listeners("window-created", config.label);
  return window;
}

Result<std::shared_ptr<ChildWebview>, std::string> App::create_child_webview(
    std::string_view window_label, const ChildWebviewOptions& options) {
  auto window = get_window(window_label);
  if (!window) return Err(fmt::format("window not found: {}", window_label));
  if (get_window(options.label) || child_webview(options.label))
    return Err(fmt::format("a webview with label `{}` already exists", options.label));
  return window->add_child_webview(options);
}

// Searches the windows in creation order and returns the first child with that label. windows()
// returns a copy, so no lock is held while each window is asked for its children.
std::shared_ptr<ChildWebview> App::child_webview(std::string_view label) const {
  for (const auto& w : windows()) {
    for (auto& child : w->child_webviews()) {
      if (child->label() == label) return child;
    }
  }
  return nullptr;
}

WindowResult App::close_child_webview(std::string_view label) {
  auto child = child_webview(label);
  if (!child) return Err(fmt::format("webview not found: {}", label));
  auto closed = child->close();
  // The table is dropped whatever close() returned; the caller gets the close result.
  std::shared_ptr<ResourceTable> gone;
  {
    std::lock_guard lock(resources_mu_);
    if (auto it = resources_.find(label); it != resources_.end()) {
      gone = std::move(it->second);
      resources_.erase(it);
    }
  }
  // Outside the lock: a resource's close may reach other tables.
  if (gone) gone->close_all();
  return closed;
}

// Stored first, so a window created meanwhile picks it up through app_theme(). Failures from
// individual windows are ignored.
void App::set_app_theme(std::optional<Theme> theme) {
  {
    std::lock_guard lock(theme_mu_);
    app_theme_ = theme;
  }
  for (const auto& w : windows()) (void)w->set_theme(theme);
  backend_->set_app_theme(theme);
}

std::optional<Theme> App::app_theme() const {
  std::lock_guard lock(theme_mu_);
  return app_theme_;
}

std::uint64_t App::add_app_listener(std::string event, Channel channel) {
  std::lock_guard lock(app_listeners_mu_);
  // Ids start at 1 and only increase, so removal by id never hits a newer listener.
  const std::uint64_t id = next_app_listener_++;
  app_listeners_.push_back({id, std::move(event), std::move(channel)});
  return id;
}

bool App::remove_app_listener(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(app_listeners_mu_);
  // Both the id and the event must match; the result says whether anything was removed.
  return std::erase_if(app_listeners_,
                       [&](const AppListener& l) { return l.id == id && l.event == event; }) > 0;
}

// Channels are copied out and sent to without the lock. Each listener whose send fails is then
// erased by id in a second locked pass, which leaves listeners added in between untouched.
void App::notify_app_listeners(std::string_view event, const nlohmann::json& payload) {
  std::vector<std::pair<std::uint64_t, Channel>> targets;
  {
    std::lock_guard lock(app_listeners_mu_);
    for (const auto& l : app_listeners_) {
      if (l.event == event) targets.emplace_back(l.id, l.channel);
    }
  }
  std::vector<std::uint64_t> gone;
  for (const auto& [id, channel] : targets) {
    if (!channel.send(payload)) gone.push_back(id);
  }
  if (gone.empty()) return;
  std::lock_guard lock(app_listeners_mu_);
  std::erase_if(app_listeners_, [&](const AppListener& l) {
    return std::find(gone.begin(), gone.end(), l.id) != gone.end();
  });
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  // Linear search; the first window with the label wins.
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(windows_mu_);
  return windows_;
}

// An empty source window marks the event as native rather than from a page.
Result<void, std::string> App::emit(std::string_view event, const nlohmann::json& payload) {
  return emit_from_page({}, EventTarget::any(), event, payload);
}

Result<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                       const nlohmann::json& payload) {
  return emit_from_page({}, EventTarget::window(std::string(label)), event, payload);
}

Result<void, std::string> App::emit_from_page(std::string_view source_window,
                                              const EventTarget& target, std::string_view event,
                                              const nlohmann::json& payload) {
  if (auto checked = check_event_name(event); !checked) return checked;
  // Every window writes the payload out: one nested past the limit is refused here.
  if (zephyn::json::deeper_than(payload, zephyn::json::kMaxDepth))
    return Err(fmt::format("invalid payload for event `{}`: {}", event, too_deep_text()));
  deliver(target, event, payload, source_window);
  return {};
}

void App::deliver(const EventTarget& target, std::string_view event, const nlohmann::json& payload,
                  std::string_view source_window) {
  // Written once here, however many windows the event goes to: back ends splice this text
  // into each page's delivery as it stands. A payload already written is passed on as it is.
  if (is_raw_json(payload)) {
    backend_->deliver_event(target, event, payload);
  } else {
    const nlohmann::json written = raw_json(write_json(payload));
    backend_->deliver_event(target, event, written);
  }
  // Handlers are held by shared_ptr, so one unlistened during delivery stays alive until its call
  // returns.
  std::vector<std::pair<EventListenerId, std::shared_ptr<EventHandler>>> handlers;
  {
    std::lock_guard lock(listeners_mu_);
    for (const auto& l : listeners_) {
      if (l.event == event) handlers.emplace_back(l.id, l.handler);
    }
  }
  // Handlers run without the lock so that they may listen, unlisten or emit themselves.
  for (auto& [id, handler] : handlers) {
    // Each handler gets its own listener id; the payload is the one given to deliver, not the
    // written text.
    Event e{id, std::string(event), payload, std::string(source_window)};
    (*handler)(e);
  }
}

Result<void, std::string> App::emit_all(std::string_view event, std::size_t count,
                                        const PayloadWriter& write_payload) {
  if (auto checked = check_event_name(event); !checked) return checked;
  // A payload given as written text is passed on as it stands, never looked into for depth.
  bool listened = false;
  {
    std::lock_guard lock(listeners_mu_);
    // Any native listener for this name sends every payload through deliver() one at a time.
    // Otherwise the backend receives the whole batch at once.
    for (const auto& l : listeners_) listened = listened || l.event == event;
  }
  if (!listened) {
    backend_->deliver_events(EventTarget::any(), event, count, write_payload);
    return {};
  }
  // Only the first exception from delivery is kept; the rest of the payloads still go out before
  // it is rethrown.
  std::exception_ptr first;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    write_payload(text, i);
    try {
      deliver(EventTarget::any(), event, raw_json(std::move(text)), {});
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return {};
}

// Listener ids start at 1; the handler is boxed so deliver() can copy it cheaply under the lock.
EventListenerId App::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(listeners_mu_);
  EventListenerId id = next_listener_++;
  listeners_.push_back({id, std::move(event), std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

// An unknown id changes nothing.
void App::unlisten(EventListenerId id) {
  std::lock_guard lock(listeners_mu_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

Result<std::shared_ptr<Tray>, std::string> App::create_tray(TrayOptions options) {
  if (options.id.empty()) return Err(std::string("a tray icon needs an id"));
  // Ids must be unique. The handler is stored only when on_event is set, keyed by id for
  // handle_tray_event.
  if (tray_by_id(options.id)) {
    return Err(fmt::format("a tray icon with id `{}` already exists", options.id));
  }
  auto tray = backend_->create_tray(*this, options);
  if (!tray) return tray;
  std::lock_guard lock(trays_mu_);
  trays_.push_back(*tray);
  if (options.on_event) {
    tray_handlers_[options.id] = std::make_shared<TrayIconHandler>(std::move(options.on_event));
  }
  return tray;
}

std::shared_ptr<Tray> App::tray_by_id(std::string_view id) const {
  std::lock_guard lock(trays_mu_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Tray>> App::trays() const {
  std::lock_guard lock(trays_mu_);
  return trays_;
}

// Drops the id's handler and its tray; returns whether a tray had that id.
bool App::remove_tray(std::string_view id) {
  std::lock_guard lock(trays_mu_);
  if (auto it = tray_handlers_.find(id); it != tray_handlers_.end()) tray_handlers_.erase(it);
  return std::erase_if(trays_, [id](const auto& t) { return t->id() == id; }) > 0;
}

std::vector<std::string> App::preferred_languages() const {
  return shell::preferred_languages(context_.env);
}

// The reference stays valid after the table leaves the map, because the shared_ptr inside the
// table... only while some shared_ptr still holds the table; resource_table is the form to use for
// work that outlives this call.
ResourceTable& App::resources(std::string_view webview_label) {
  return *resource_table(webview_label);
}

// Made on first use for any label. Removing it from the map later does not destroy it while a
// caller still holds the shared_ptr.
std::shared_ptr<ResourceTable> App::resource_table(std::string_view webview_label) {
  std::lock_guard lock(resources_mu_);
  auto it = resources_.find(webview_label);
  if (it == resources_.end()) {
    it = resources_.emplace(std::string(webview_label), std::make_shared<ResourceTable>()).first;
  }
  return it->second;
}

// Scans in registration order without a lock; the first module with the name wins.
Module* App::module(std::string_view name) const {
  for (const auto& m : modules_) {
    if (m->name() == name) return m.get();
  }
  return nullptr;
}

void App::handle_invocation(Invocation inv) {
  // A handler that meets an argument of a shape it did not expect answers with an error
  // instead of taking the event loop down; a reply already sent stays the only one.
  const Responder responder = inv.responder;
  const std::string command = inv.command;
  try {
    route_invocation(inv);
  } catch (const std::exception& e) {
    responder.reject(fmt::format("command {} failed: {}", command, e.what()));
  }
}

void App::route_invocation(Invocation& inv) {
  if (auto plugin = parse_plugin_command(inv.command)) {
    // Without a permission_check, every "plugin:" call is refused with command_not_allowed_text.
    auto allowed = context_.permission_check
                       ? context_.permission_check(inv.command, inv.window_label, inv.webview_label,
                                                   inv.origin.is_local())
                       : Result<void, std::string>(Err(command_not_allowed_text(inv.command)));
    if (!allowed) {
      inv.responder.reject(allowed.error());
      return;
    }
    Module* target = nullptr;
    // Core modules are looked up first, so one of the same name shadows a registered module. The
    // module gets only the command part after the prefix.
    if (auto it = core_modules_.find(plugin->module); it != core_modules_.end()) {
      target = it->second.get();
    } else {
      target = module(plugin->module);
    }
    if (!target) {
      inv.responder.reject(command_not_found_text(inv.command));
      return;
    }
    std::string command(plugin->command);
    target->invoke(*this, inv, command);
    return;
  }
  // A handler that returns false must not have replied, since the refusal below is a reply.
  if (invoke_handler_ && invoke_handler_(*this, inv)) return;
  inv.responder.reject(command_not_found_text(inv.command));
}

void App::handle_window_event(WindowEvent& event) {
  // The user handler runs first so that it can prevent a close request.
  if (window_event_handler_) window_event_handler_(*this, event);
  if (event.kind == WindowEventKind::CloseRequested && !event.close_prevented()) {
    if (auto w = get_window(event.label)) (void)w->destroy();
  } else if (event.kind == WindowEventKind::Destroyed) {
    {
      std::lock_guard lock(windows_mu_);
      std::erase_if(windows_, [&](const auto& w) { return w->label() == event.label; });
    }
    // The window's resources go, and those of its child views, which went with it.
    std::vector<std::string> living;
    // For example, when "main" with a child "side" is destroyed, neither label is listed. Both
    // tables are closed, along with any other table whose label names no living window or child.
    for (const auto& w : windows()) {
      living.push_back(w->label());
      for (const auto& child : w->child_webviews()) living.push_back(child->label());
    }
    std::vector<std::shared_ptr<ResourceTable>> gone;
    {
      std::lock_guard lock(resources_mu_);
      for (auto it = resources_.begin(); it != resources_.end();) {
        if (std::find(living.begin(), living.end(), it->first) != living.end()) {
          ++it;
          continue;
        }
        gone.push_back(std::move(it->second));
        it = resources_.erase(it);
      }
    }
    // Outside the lock: a resource's close may reach other tables.
    for (auto& table : gone) table->close_all();
    notify_app_listeners("window-destroyed", event.label);
  } else if (event.kind == WindowEventKind::ThemeChanged && event.theme) {
    // The window's page gets the theme string. Application listeners get an object like
    // {"label":"main","theme":…}, written by hand with escaped strings.
    const std::string theme(to_string(*event.theme));
    (void)emit_to(event.label, "theme-changed", theme);
    // For the application's listeners: which window, and its theme now.
    std::string record = "{\"label\":";
    zephyn::json::write_string(record, event.label);
    record += ",\"theme\":";
    zephyn::json::write_string(record, theme);
    record += '}';
    notify_app_listeners("theme-changed", raw_json(std::move(record)));
  }
}

void App::handle_tray_event(const TrayIconEvent& event) {
  // The handler is copied out and called after the lock is released, so it may create or remove
  // trays itself.
  std::shared_ptr<TrayIconHandler> handler;
  {
    std::lock_guard lock(trays_mu_);
    if (auto it = tray_handlers_.find(event.id); it != tray_handlers_.end()) handler = it->second;
  }
  if (handler) (*handler)(*this, event);
}

}  // namespace zephyn::shell
