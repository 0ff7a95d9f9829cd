#include "lib/run.h"

#include <pthread.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/async.h"
#include "base/log.h"
#include "lib/dispatcher.h"
#include "lib/plugins/platform_modules.h"
#include "lib/setup.h"
#include "manifest/manifest.h"

namespace zephyn {
namespace {

constexpr std::size_t kManifestStack = 8388608;

shell::WindowConfig to_shell(const manifest::WindowConfig& m) {
  shell::WindowConfig c;
  c.label = std::string(m.label);
  c.url = std::string(m.url);
  if (m.title) c.title = std::string(*m.title);
  c.width = m.width;
  c.height = m.height;
  c.x = m.x;
  c.y = m.y;
  c.min_width = m.min_width;
  c.min_height = m.min_height;
  c.max_width = m.max_width;
  c.max_height = m.max_height;
  c.create = m.create;
  c.visible = m.visible;
  c.center = m.center;
  c.resizable = m.resizable;
  c.maximizable = m.maximizable;
  c.minimizable = m.minimizable;
  c.closable = m.closable;
  c.decorations = m.decorations;
  c.transparent = m.transparent;
  c.always_on_top = m.always_on_top;
  c.skip_taskbar = m.skip_taskbar;
  c.fullscreen = m.fullscreen;
  c.hidden_title = m.hidden_title;
  c.focus = m.focus;
  c.focusable = m.focusable;
  c.shadow = m.shadow;
  c.drag_drop_enabled = m.drag_drop_enabled;
  c.maximized = m.maximized;
  c.always_on_bottom = m.always_on_bottom;
  c.visible_on_all_workspaces = m.visible_on_all_workspaces;
  c.content_protected = m.content_protected;
  c.zoom_hotkeys_enabled = m.zoom_hotkeys_enabled;
  c.use_https_scheme = m.use_https_scheme;
  c.incognito = m.incognito;
  c.javascript_disabled = m.javascript_disabled;
  c.browser_extensions_enabled = m.browser_extensions_enabled;
  c.general_autofill_enabled = m.general_autofill_enabled;
  c.title_bar_style = static_cast<shell::TitleBarStyle>(m.title_bar_style);
  if (m.theme) c.theme = static_cast<shell::Theme>(*m.theme);
  return c;
}

// The manifest is built on a thread of its own with a large stack, as the build of the
// generated tables may need; a failure there ends the process.
manifest::AppManifest build_manifest_on_thread() {
  struct Job {
    manifest::AppManifest result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = manifest::build_app_manifest();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal: the manifest thread could not start: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return job.result;
}

shell::AppContext make_context(const manifest::AppManifest& m) {
  shell::AppContext ctx;
  ctx.info = {std::string(m.identity->product_name), std::string(m.identity->version),
              std::string(m.identity->identifier)};
  for (const auto& w : m.windows) ctx.windows.push_back(to_shell(w));
  if (!m.default_window_icon.rgba.empty()) {
    shell::Image icon;
    icon.rgba = std::make_shared<const std::vector<std::uint8_t>>(m.default_window_icon.rgba.begin(),
                                                                  m.default_window_icon.rgba.end());
    icon.width = m.default_window_icon.width;
    icon.height = m.default_window_icon.height;
    ctx.default_window_icon = std::move(icon);
  }
  const manifest::PermissionTable* table = m.permissions;
  ctx.permission_check = [table](std::string_view key, std::string_view window, std::string_view webview,
                                 bool local) {
    return manifest::check_plugin_invocation(*table, key, window, webview, local);
  };
  if (m.module_configuration && m.module_configuration->is_object()) {
    for (auto it = m.module_configuration->begin(); it != m.module_configuration->end(); ++it) {
      ctx.module_config.emplace(it.key(), it.value());
    }
  }
  return ctx;
}

}  // namespace

const std::vector<std::string>& platform_module_names() {
  static const std::vector<std::string> names{
      "os",     "http", "upload",    "sql", "notification",      "process",      "shell", "dialog", "opener",
      "fs",     "clipboard-manager", "mic-recorder", "log", "autostart", "single-instance", "global-shortcut",
      "updater"};
  return names;
}

AppResult<int> run(std::unique_ptr<shell::Backend> backend, RunOptions options) {
  shell::AppBuilder builder;
  auto manifest = build_manifest_on_thread();
  for (auto& m : make_platform_modules(*manifest.permissions, std::move(options.args))) {
    builder.module(std::move(m));
  }
  builder
      .on_window_event([](shell::App& app, shell::WindowEvent& e) {
        if (auto& handler = desktop_handlers().on_window_event) handler(app, e);
      })
      .invoke_handler(&dispatch_command)
      .setup(&setup_app);

  auto built = builder.build(make_context(manifest), std::move(backend));
  if (!built) {
    return Err(AppError::request(fmt::format("failed to build the desktop application: {}", built.error())));
  }
  if (built->exit_code) return *built->exit_code;
  std::unique_ptr<shell::App> app = std::move(built->app);
  int code = app->run();
  // Tasks still running hold references to the application: stop them before it goes.
  Runtime::shared().stop();
  app.reset();
  return code;
}

}  // namespace zephyn
