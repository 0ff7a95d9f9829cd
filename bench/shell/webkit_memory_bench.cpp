// Memory of the desktop program under X: private memory (clean + dirty, from smaps_rollup)
// summed over `zephyn` and every process it started, once its five declared windows have
// loaded and the figure has settled; beside the same sum for a bare WebKitGTK program with
// the same five views and pages in one web process (bare_webkit_views). Needs a display: run
// under xvfb-run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using zephyn::bench::ChildProcess;

struct Figure {
  double private_mb = 0;
  std::size_t processes = 0;
  std::size_t web_processes = 0;
  // The same by process: the program itself, WebKit's web process(es), its network process.
  double main_mb = 0, web_mb = 0, network_mb = 0;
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
    }
  }
  return f;
}

// Waits (at most 30 s) until the program has started its web process: before that, its
// pages have not even begun to load and the figure would leave them out.
void wait_for_web_process(pid_t root) {
  for (int i = 0; i < 300 && measure(root).web_processes == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Samples every half second until three samples in a row agree within 1 MB (at most 30 s).
Figure settled(pid_t root) {
  Figure last = measure(root);
  int steady = 0;
  for (int i = 0; i < 60 && steady < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figure now = measure(root);
    steady = (now.processes == last.processes && std::abs(now.private_mb - last.private_mb) < 1.0)
                 ? steady + 1
                 : 0;
    last = now;
  }
  return last;
}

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

void report(benchmark::State& state, const Figure& f) {
  state.counters["private_MB"] = f.private_mb;
  state.counters["processes"] = static_cast<double>(f.processes);
  state.counters["web_processes"] = static_cast<double>(f.web_processes);
  state.counters["main_MB"] = f.main_mb;
  state.counters["web_MB"] = f.web_mb;
  state.counters["network_MB"] = f.network_mb;
}

void BM_ZephynUnderX(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  char tmpl[] = "/tmp/zephyn-memory-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "resources");
  fs::copy(ZEPHYN_CONFIGURATION_DIR, root / "resources/configuration", fs::copy_options::recursive);
  Figure f;
  for (auto _ : state) {
    auto env = display_env(root / "home");
    env.push_back("ZEPHYN_RESOURCE_DIR=" + (root / "resources").string());
    // ZEPHYN_BENCH_PROGRAM measures another build of the program (an earlier one).
    const char* other = std::getenv("ZEPHYN_BENCH_PROGRAM");
    ChildProcess zephyn({other && *other ? other : ZEPHYN_PROGRAM}, env);
    wait_for_web_process(zephyn.pid());
    f = settled(zephyn.pid());
    zephyn.finish(true);
  }
  report(state, f);
  fs::remove_all(root);
}
BENCHMARK(BM_ZephynUnderX)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_BareWebKitFiveViews(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  char tmpl[] = "/tmp/zephyn-memory-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  Figure f;
  for (auto _ : state) {
    ChildProcess bare({ZEPHYN_BARE_WEBKIT_VIEWS}, display_env(root / "home"));
    if (!bare.read_until("ready")) return state.SkipWithError("the bare program failed");
    f = settled(bare.pid());
    bare.finish(true);
  }
  report(state, f);
  fs::remove_all(root);
}
BENCHMARK(BM_BareWebKitFiveViews)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
