// Bytes through the real bridge of the GTK back end: a page reads a 256 MiB file with fs|read in
// 1 MiB calls (each reply a Uint8Array) beside, in the same run, the page fetching the same file
// whole through WebKit's loading of a custom scheme (what the transport alone costs) and dd.
// Wall clock from the script's start to its answer. Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/async_runtime.h"
#include "manifest/permissions.h"
#include "plugins/fs_module.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "support/child_process.h"
#include "support/page_home.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn::shell;
using nlohmann::json;

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

App* g_app = nullptr;
gtk::GtkBackend* g_backend = nullptr;
fs::path g_file;

// Runs `body` in the page and waits for its answer, running the main loop meanwhile.
json page_run(const std::string& body) {
  std::optional<zephyn::Result<json, std::string>> answer;
  g_backend->run_script("main", body, [&](zephyn::Result<json, std::string> r) { answer = r; });
  while (!answer) g_main_context_iteration(nullptr, TRUE);
  if (!*answer) {
    std::fprintf(stderr, "page script failed: %s\n", answer->error().c_str());
    std::abort();
  }
  return **answer;
}

void BM_PageFsRead256MiBIn1MiBCalls(benchmark::State& state) {
  if (!g_app) return state.SkipWithError("no display: run under xvfb-run");
  const std::string script = R"JS(
    const c = __ZEPHYN__.core;
    const rid = await c.invoke('plugin:fs|open', { path: )JS" +
                             json(g_file.string()).dump() + R"JS( });
    let total = 0;
    for (;;) {
      const r = await c.invoke('plugin:fs|read', { rid, len: )JS" +
                             std::to_string(kChunk) + R"JS( });
      const n = r.length - 8;
      if (n <= 0) break;
      total += n;
    }
    await c.invoke('plugin:resources|close', { rid });
    return total;
  )JS";
  for (auto _ : state) {
    if (page_run(script) != kFileBytes) return state.SkipWithError("the page read too little");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PageFsRead256MiBIn1MiBCalls)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Baseline: the same file fetched whole by the page through the local-file scheme.
void BM_PageFetchLocalFile256MiB(benchmark::State& state) {
  if (!g_app) return state.SkipWithError("no display: run under xvfb-run");
  const std::string script = R"JS(
    const r = await fetch('zephyn-file://localhost/big.bin');
    return (await r.arrayBuffer()).byteLength;
  )JS";
  for (auto _ : state) {
    if (page_run(script) != kFileBytes) return state.SkipWithError("the page fetched too little");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PageFetchLocalFile256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline: dd over the same file.
void BM_DdBs1M(benchmark::State& state) {
  for (auto _ : state) {
    zephyn::bench::ChildProcess dd(
        {"/usr/bin/dd", "if=" + g_file.string(), "of=/dev/null", "bs=1M"}, {});
    while (dd.read_line()) {
    }
    dd.finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DdBs1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr char kPage[] = "<!doctype html><html><body>bench</body></html>";

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const zephyn::bench::PageHome home("zephyn-bridge-bytes-bench", kFileBytes, kChunk);
  g_file = home.file();
  int code = 0;
  if (gtk::display_available()) {
    bool loaded = false;
    gtk::GtkBackendOptions options;
    options.serve_app = [](std::string_view) -> std::optional<gtk::SchemeResponse> {
      gtk::SchemeResponse r;
      r.mime_type = "text/html";
      const std::string_view html = kPage;
      r.body.assign(html.begin(), html.end());
      return r;
    };
    options.serve_local_file = [](std::string_view) {
      gtk::SchemeResponse r;
      r.mime_type = "application/octet-stream";
      r.file =
          std::make_shared<zephyn::FileDescriptor>(::open(g_file.c_str(), O_RDONLY | O_CLOEXEC));
      return r;
    };
    options.on_page_loaded = [&loaded](std::string_view, std::string_view) { loaded = true; };
    options.on_started = [&loaded](App& app) {
      while (!loaded) g_main_context_iteration(nullptr, TRUE);
      g_app = &app;
      benchmark::RunSpecifiedBenchmarks();
      g_app = nullptr;
      app.exit(0);
    };
    auto backend = std::make_unique<gtk::GtkBackend>(options);
    g_backend = backend.get();
    AppContext ctx = home.context({"Bench", "0.0.0", "com.zephyn.bench.bytes"});
    WindowConfig w;
    w.label = "main";
    w.url = "/";
    w.visible = false;
    ctx.windows.push_back(w);
    AppBuilder builder;
    builder.module(std::make_unique<zephyn::FsModule>(zephyn::manifest::permission_table()));
    zephyn::Runtime runtime;
    auto built = builder.build(std::move(ctx), runtime, std::move(backend));
    code = built && built->app ? built->app->run() : 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return code;
}
