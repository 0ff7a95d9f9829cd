#include "lib/run.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async.h"
#include "base/log.h"
#include "desktops/common_cmd.h"
#include "desktops/directory_scanner.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "manifest/manifest.h"
#include "media_ipc/helper_prestart.h"
#include "plugins/platform_modules.h"
#include "shell/heap_release.h"

extern char** environ;

namespace zephyn {
namespace {

constexpr std::size_t kManifestStack = 8388608;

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
  ctx.windows.assign(m.windows.begin(), m.windows.end());
  if (!m.default_window_icon.rgba.empty()) {
    shell::Image icon;
    icon.rgba = std::make_shared<const std::vector<std::uint8_t>>(
        m.default_window_icon.rgba.begin(), m.default_window_icon.rgba.end());
    icon.width = m.default_window_icon.width;
    icon.height = m.default_window_icon.height;
    ctx.default_window_icon = std::move(icon);
  }
  const manifest::PermissionTable* table = m.permissions;
  ctx.permission_check = [table](std::string_view key, std::string_view window,
                                 std::string_view webview, bool local) {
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
  static const std::vector<std::string> names{"os",
                                              "http",
                                              "upload",
                                              "sql",
                                              "notification",
                                              "process",
                                              "shell",
                                              "dialog",
                                              "opener",
                                              "fs",
                                              "clipboard-manager",
                                              "mic-recorder",
                                              "log",
                                              "autostart",
                                              "single-instance",
                                              "global-shortcut",
                                              "updater"};
  return names;
}

namespace {

// Starts this program again: the same file (/proc/self/exe, the one running even if it was
// replaced on disk since), arguments and environment. Called once this process has released
// all a start takes, the single-instance lock above all, so the new one is a first start.
void start_again(const std::vector<std::string>& args) {
  logging::info(logging::kAppTarget, "Starting again as the page asked");
  logging::close_log_file();
  std::fflush(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>("zephyn"));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
      rc != 0) {
    std::fprintf(stderr, "zephyn: could not start again: %s\n", std::strerror(rc));
  }
}

// Keeps a stopped runtime for the rest of the process and never destroys it: tasks still
// suspended at exit can hold one another (a frame parked on a channel its own task owns), so
// tearing them down would run their destructors after the application is gone, and what no
// teardown reaches would count as lost. Nothing reads the list; it only keeps them reachable.
void keep_until_exit(std::unique_ptr<Runtime> runtime) {
  static std::mutex mu;
  static auto* const kept = new std::vector<std::unique_ptr<Runtime>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(runtime));
}

}  // namespace

AppResult<int> run(std::unique_ptr<shell::Backend> backend, RunOptions options) {
  shell::return_large_blocks_to_the_system();
  const std::vector<std::string> args = options.args;
  // The application's runtime, made before the services and the application, which post to
  // it, and kept after them (see keep_until_exit). Its workers start with the first task.
  auto owned_runtime = std::make_unique<Runtime>();
  Runtime& runtime = *owned_runtime;
  shell::AppBuilder builder;
  auto manifest = build_manifest_on_thread();
  std::shared_ptr<Services> services = make_services();
  auto second_start = [](shell::App& app, const shell::SecondStart& s) {
    on_second_instance(app, s.args, s.cwd);
  };
  for (auto& m : make_platform_modules(*manifest.permissions, std::move(options.args), second_start,
                                       *services->media_helper)) {
    builder.module(std::move(m));
  }
  for (auto& m : make_core_module_overrides(*services->media_helper))
    builder.core_module(std::move(m));
  builder
      .on_window_event([services](shell::App& app, shell::WindowEvent& e) {
        on_window_event(app, *services, e);
      })
      .invoke_handler(command_handler(services))
      .setup([services](shell::App& app) { return setup_app(app, *services); });

  auto built = builder.build(make_context(manifest), runtime, std::move(backend));
  if (!built) {
    return Err(AppError::request(
        fmt::format("failed to build the desktop application: {}", built.error())));
  }
  if (built->exit_code) return *built->exit_code;
  std::unique_ptr<shell::App> app = std::move(built->app);
  int code = app->run();
  // Sounds still playing close their outputs now, not during the destruction of statics.
  services->playbacks->stop_all();
  // Scans still walking end at their next entry; those waiting never start.
  desktops::stop_directory_scans(*services->scans);
  // A media helper not started ahead yet never starts; one warming up is ended.
  if (auto prestart = services->media_prestart.get()) prestart->stop();
  // Tasks still running hold references to the application: stop them before it goes.
  runtime.stop();
  keep_until_exit(std::move(owned_runtime));
  const bool restart = restart_requested(*app);
  app.reset();
  if (restart) start_again(args);
  return code;
}

}  // namespace zephyn
