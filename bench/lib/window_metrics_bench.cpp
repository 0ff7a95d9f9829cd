// The two synchronous window commands through the dispatcher, beside is_app_state_ready (the
// dispatcher's cheapest command) in the same run: all three answer on the main thread, so
// they should stay within a few times of it.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/async_runtime.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"

namespace {

using nlohmann::json;

// An application on the headless back end with a window "home", its loop on a thread.
struct Running {
  Running() {
    zephyn::shell::AppContext ctx;
    ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
    ctx.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    zephyn::shell::AppBuilder builder;
    builder.invoke_handler(zephyn::command_handler(services));
    app = std::move(
        builder
            .build(std::move(ctx), runtime,
                   std::make_unique<zephyn::shell::HeadlessBackend>([](const std::string&) {}))
            ->app);
    loop = std::thread([this] { app->run(); });
    zephyn::shell::WindowConfig home;
    home.label = "home";
    (void)app->create_window(home);
  }
  ~Running() {
    app->exit(0);
    loop.join();
  }
  std::shared_ptr<zephyn::Services> services = zephyn::make_services();
  zephyn::Runtime runtime;
  std::unique_ptr<zephyn::shell::App> app;
  std::thread loop;
};

void call(benchmark::State& state, const char* command, json args) {
  static Running running;
  for (auto _ : state) {
    zephyn::shell::Invocation inv;
    inv.command = command;
    inv.args = args;
    inv.window_label = inv.webview_label = "home";
    bool ok = false;
    inv.responder = zephyn::shell::Responder(
        command, [&ok](zephyn::shell::InvokeReply reply) { ok = reply.ok(); });
    zephyn::dispatch_command(*running.app, running.services, inv);
    if (!ok) state.SkipWithError("the command failed");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_IsAppStateReady(benchmark::State& state) {
  call(state, "is_app_state_ready", json::object());
}
void BM_GetWindowsScaleInfo(benchmark::State& state) {
  call(state, "get_windows_scale_info", json::object());
}
void BM_SetHeight(benchmark::State& state) { call(state, "set_height", {{"height", 500}}); }

BENCHMARK(BM_IsAppStateReady);
BENCHMARK(BM_GetWindowsScaleInfo);
BENCHMARK(BM_SetHeight);

}  // namespace

BENCHMARK_MAIN();
