// Memory of the desktop program under X: private memory (clean + dirty, from smaps_rollup)
// summed over `zephyn` and every process it started (web and network processes, the media
// helper while it runs), 14 s after start (the media helper started ahead of use and warmed)
// and 75 s after start (the helper ended after its idle time); beside the same sums for a bare
// WebKitGTK program with the same five views and pages in one web process (bare_webkit_views),
// at the same moments of its own run. Needs a display: run under xvfb-run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using zephyn::bench::ChildProcess;

struct Figure {
  double private_mb = 0;
  std::size_t processes = 0;
  std::size_t web_processes = 0;
  // The same by process: the program itself, WebKit's web process(es), its network process.
  double main_mb = 0, web_mb = 0, network_mb = 0, media_mb = 0;
};

std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

Figure measure(pid_t root) {
  Figure f;
  for (pid_t pid : zephyn::bench::process_tree(root)) {
    const double mb = zephyn::bench::private_kb(pid) / 1024.0;
    f.private_mb += mb;
    ++f.processes;
    const std::string name = command_name(pid);
    if (pid == root) {
      f.main_mb += mb;
    } else if (name.starts_with("WebKitWebProces")) {
      ++f.web_processes;
      f.web_mb += mb;
    } else if (name.starts_with("WebKitNetworkPr")) {
      f.network_mb += mb;
    } else if (name.starts_with("zephyn-media")) {
      f.media_mb += mb;
    }
  }
  return f;
}

// The figure `seconds` after `start`.
Figure at(pid_t root, std::chrono::steady_clock::time_point start, int seconds) {
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  return measure(root);
}

// The two moments measured: warm (pages loaded, the media helper started ahead of use and
// given its warm-up job) and at rest (past the helper's idle time).
constexpr int kWarmSeconds = 14;
constexpr int kRestSeconds = 75;

std::vector<std::string> display_env(const fs::path& home) {
  std::vector<std::string> env{"HOME=" + home.string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "LANG=C",
                               "ZEPHYN_IM_BASIC_AUTH=id:secret"};
  for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "XAUTHORITY"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void report(benchmark::State& state, const Figure& warm, const Figure& rest) {
  for (const auto& [suffix, f] : {std::pair{"_14s", &warm}, std::pair{"_75s", &rest}}) {
    const std::string s = suffix;
    state.counters["private_MB" + s] = f->private_mb;
    state.counters["processes" + s] = static_cast<double>(f->processes);
    state.counters["main_MB" + s] = f->main_mb;
    state.counters["web_MB" + s] = f->web_mb;
    state.counters["network_MB" + s] = f->network_mb;
    state.counters["media_MB" + s] = f->media_mb;
  }
  state.counters["web_processes"] = static_cast<double>(warm.web_processes);
}

void BM_ZephynUnderX(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  char tmpl[] = "/tmp/zephyn-memory-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "resources");
  fs::copy(ZEPHYN_CONFIGURATION_DIR, root / "resources/configuration", fs::copy_options::recursive);
  Figure warm, rest;
  for (auto _ : state) {
    auto env = display_env(root / "home");
    env.push_back("ZEPHYN_RESOURCE_DIR=" + (root / "resources").string());
    // ZEPHYN_BENCH_PROGRAM measures another build of the program (an earlier one).
    const char* other = std::getenv("ZEPHYN_BENCH_PROGRAM");
    const auto start = std::chrono::steady_clock::now();
    ChildProcess zephyn({other && *other ? other : ZEPHYN_PROGRAM}, env);
    warm = at(zephyn.pid(), start, kWarmSeconds);
    rest = at(zephyn.pid(), start, kRestSeconds);
    if (warm.web_processes == 0) return state.SkipWithError("the program started no web process");
    zephyn.finish(true);
  }
  report(state, warm, rest);
  fs::remove_all(root);
}
BENCHMARK(BM_ZephynUnderX)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_BareWebKitFiveViews(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  char tmpl[] = "/tmp/zephyn-memory-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  Figure warm, rest;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ChildProcess bare({ZEPHYN_BARE_WEBKIT_VIEWS}, display_env(root / "home"));
    if (!bare.read_until("ready")) return state.SkipWithError("the bare program failed");
    warm = at(bare.pid(), start, kWarmSeconds);
    rest = at(bare.pid(), start, kRestSeconds);
    bare.finish(true);
  }
  report(state, warm, rest);
  fs::remove_all(root);
}
BENCHMARK(BM_BareWebKitFiveViews)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
