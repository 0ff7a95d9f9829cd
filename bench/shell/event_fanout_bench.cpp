// One 1 KB event emitted to five windows beside the same event to one window, on the
// headless back end (the line written) and on the GTK back end (emit, then wait until the
// event has run in every target page: wall clock, since most of it is the web process's); on
// GTK also an event that no page listens to, beside the wait alone.
// The GTK figures need a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#ifdef ZEPHYN_BENCH_GTK
#include <glib.h>

#include "shell/gtk/gtk_backend.h"
#endif

namespace {

using namespace zephyn::shell;
using nlohmann::json;
using zephyn::Runtime;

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
  // The pages may listen to events; nothing else.
  c.permission_check = [](std::string_view key, std::string_view, std::string_view, bool local) {
    if (local && key == "plugin:event|listen") return zephyn::Result<void, std::string>{};
    return zephyn::Result<void, std::string>(zephyn::Err(command_not_allowed_text(key)));
  };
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
  Runtime runtime;
  std::unique_ptr<App> app;
  HeadlessApp() {
    auto backend = std::make_unique<HeadlessBackend>(
        [this](const std::string& line) { bytes += line.size(); });
    auto built = AppBuilder{}.build(context(), runtime, std::move(backend));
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
gtk::GtkBackend* g_gtk_backend = nullptr;

// Each bench page listens to the event and counts what it has been handed.
constexpr char kBenchPage[] = R"(<!doctype html><html><body>bench<script>
window.benchEvents = 0;
window.__ZEPHYN__.event.listen('bench-event', () => { window.benchEvents++; });
</script></body></html>)";

// The events page `label` has been handed so far, read by a script run in it. Every view
// shares one web process and one connection to it, which keeps the order of what is sent:
// the answer comes once everything sent earlier to any page has run.
long events_seen(std::string_view label) {
  std::optional<long> seen;
  g_gtk_backend->run_script(label, "return window.benchEvents;",
                            [&seen](zephyn::Result<json, std::string> r) {
                              seen = r && r->is_number() ? r->get<long>() : -1;
                            });
  while (!seen) g_main_context_iteration(nullptr, TRUE);
  return *seen;
}

// Emits `emit` once per iteration and waits until the event has run in every target page
// (the last of them is asked after each send); then checks every target's count.
template <class Emit>
void run_delivery(benchmark::State& state, int targets, Emit emit) {
  if (!g_gtk_app) return state.SkipWithError("no display: run under xvfb-run");
  const std::string last = "w" + std::to_string(targets - 1);
  std::vector<long> before;
  for (int i = 0; i < targets; ++i) before.push_back(events_seen("w" + std::to_string(i)));
  long sent = 0;
  for (auto _ : state) {
    emit();
    ++sent;
    (void)events_seen(last);
  }
  for (int i = 0; i < targets; ++i) {
    if (events_seen("w" + std::to_string(i)) - before[static_cast<std::size_t>(i)] != sent)
      return state.SkipWithError("an event did not reach its page");
  }
}

// What waiting alone costs: the question to the page, with no event before it.
void BM_GtkDeliveryCheckAlone(benchmark::State& state) {
  if (!g_gtk_app) return state.SkipWithError("no display: run under xvfb-run");
  for (auto _ : state) (void)events_seen("w0");
}
BENCHMARK(BM_GtkDeliveryCheckAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GtkEventToOneWindow(benchmark::State& state) {
  run_delivery(state, 1, [] { (void)g_gtk_app->emit_to("w0", "bench-event", payload()); });
}
BENCHMARK(BM_GtkEventToOneWindow)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GtkEventToFiveWindows(benchmark::State& state) {
  run_delivery(state, kWindows, [] { (void)g_gtk_app->emit("bench-event", payload()); });
}
BENCHMARK(BM_GtkEventToFiveWindows)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An event no page listens to (as the log's records, when no page shows them), to every
// window, then the same question to a page: what the event costs beyond the check alone.
void BM_GtkUnheardEventToFiveWindows(benchmark::State& state) {
  if (!g_gtk_app) return state.SkipWithError("no display: run under xvfb-run");
  for (auto _ : state) {
    (void)g_gtk_app->emit("bench-unheard", payload());
    (void)events_seen("w" + std::to_string(kWindows - 1));
  }
}
BENCHMARK(BM_GtkUnheardEventToFiveWindows)->Unit(benchmark::kMicrosecond)->UseRealTime();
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
      const std::string_view html = kBenchPage;
      r.body.assign(html.begin(), html.end());
      return r;
    };
    options.on_page_loaded = [&loaded](std::string_view, std::string_view) { ++loaded; };
    options.on_started = [&loaded](App& app) {
      // Every page loaded and listening first, so that each delivery reaches a page.
      const auto all_listen = [] {
        for (int i = 0; i < kWindows; ++i)
          if (!g_gtk_backend->page_listens("w" + std::to_string(i), "bench-event")) return false;
        return true;
      };
      while (loaded < kWindows || !all_listen()) g_main_context_iteration(nullptr, TRUE);
      g_gtk_app = &app;
      benchmark::RunSpecifiedBenchmarks();
      g_gtk_app = nullptr;
      app.exit(0);
    };
    auto backend = std::make_unique<gtk::GtkBackend>(options);
    g_gtk_backend = backend.get();
    Runtime runtime;
    auto built = AppBuilder{}.build(context(), runtime, std::move(backend));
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
