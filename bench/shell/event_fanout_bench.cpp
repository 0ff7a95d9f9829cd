// One 1 KB event emitted to five windows beside the same event to one window, on the
// headless back end (the line written) and on the GTK back end (emit, then the main loop
// until the delivery to every target page has been handed to WebKit). The GTK figures need
// a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#ifdef ZEPHYN_BENCH_GTK
#include <glib.h>

#include "shell/gtk/gtk_backend.h"
#endif

namespace {

using namespace zephyn::shell;
using nlohmann::json;

constexpr int kWindows = 5;

// About 1 KB once written, shaped like a message event.
const json& payload() {
  static const json p = {{"id", "1876543210987654321"},
                         {"roomId", "1234567890"},
                         {"fromUser", {{"uid", "42"}, {"nickname", "someone"}}},
                         {"content", std::string(900, 'x')},
                         {"sendTime", 1765432109876}};
  return p;
}

AppContext context() {
  AppContext c;
  c.info = {"Bench", "0.0.0", "com.zephyn.bench.events"};
  for (int i = 0; i < kWindows; ++i) {
    WindowConfig w;
    w.label = "w" + std::to_string(i);
    w.url = "/";
    w.visible = false;
    c.windows.push_back(w);
  }
  return c;
}

// ---------------------------------------------------------------- headless

struct HeadlessApp {
  std::atomic<std::size_t> bytes{0};
  std::unique_ptr<App> app;
  HeadlessApp() {
    auto backend = std::make_unique<HeadlessBackend>(
        [this](const std::string& line) { bytes += line.size(); });
    auto built = AppBuilder{}.build(context(), std::move(backend));
    app = std::move(built->app);
    for (const auto& w : app->context().windows) (void)app->create_window(w);
  }
};

void BM_HeadlessEventToOneWindow(benchmark::State& state) {
  HeadlessApp h;
  for (auto _ : state) (void)h.app->emit_to("w0", "bench-event", payload());
}
BENCHMARK(BM_HeadlessEventToOneWindow)->Unit(benchmark::kMicrosecond);

void BM_HeadlessEventToFiveWindows(benchmark::State& state) {
  HeadlessApp h;
  for (auto _ : state) (void)h.app->emit("bench-event", payload());
}
BENCHMARK(BM_HeadlessEventToFiveWindows)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- GTK

#ifdef ZEPHYN_BENCH_GTK
App* g_gtk_app = nullptr;

// Runs the main loop until what was posted before this call has run: a marker posted now,
// at the same priority, runs after the event's delivery.
void drain_main_loop() {
  bool done = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done, nullptr);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

void BM_GtkEventToOneWindow(benchmark::State& state) {
  if (!g_gtk_app) return state.SkipWithError("no display: run under xvfb-run");
  for (auto _ : state) {
    (void)g_gtk_app->emit_to("w0", "bench-event", payload());
    drain_main_loop();
  }
}
BENCHMARK(BM_GtkEventToOneWindow)->Unit(benchmark::kMicrosecond);

void BM_GtkEventToFiveWindows(benchmark::State& state) {
  if (!g_gtk_app) return state.SkipWithError("no display: run under xvfb-run");
  for (auto _ : state) {
    (void)g_gtk_app->emit("bench-event", payload());
    drain_main_loop();
  }
}
BENCHMARK(BM_GtkEventToFiveWindows)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
#ifdef ZEPHYN_BENCH_GTK
  if (gtk::display_available()) {
    int loaded = 0;
    gtk::GtkBackendOptions options;
    options.serve_app = [](std::string_view) -> std::optional<gtk::SchemeResponse> {
      gtk::SchemeResponse r;
      r.mime_type = "text/html";
      const std::string html = "<!doctype html><html><body>bench</body></html>";
      r.body.assign(html.begin(), html.end());
      return r;
    };
    options.on_page_loaded = [&loaded](std::string_view, std::string_view) { ++loaded; };
    options.on_started = [&loaded](App& app) {
      // Every page loaded first, so that each delivery reaches a page.
      while (loaded < kWindows) g_main_context_iteration(nullptr, TRUE);
      g_gtk_app = &app;
      benchmark::RunSpecifiedBenchmarks();
      g_gtk_app = nullptr;
      app.exit(0);
    };
    auto built = AppBuilder{}.build(context(), std::make_unique<gtk::GtkBackend>(options));
    if (!built || !built->app) return 1;
    const int code = built->app->run();
    benchmark::Shutdown();
    return code;
  }
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
