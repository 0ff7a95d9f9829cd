// The directory scanner over a generated tree (ZEPHYN_SCAN_BENCH_FILES files, default 200,000,
// in 2,000 folders), warm cache, beside `find T -type f -printf '%s\n' | awk` and `du -sb T`
// in the same run. The peak resident size is reported as a counter: run once with 200,000 and
// once with 1,000,000 files to compare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "desktops/directory_scanner.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;

const bool kQuiet = (logging::set_console_enabled(false), true);

struct Tree {
  fs::path root;
  std::size_t files = 0;
  bool owned = true;
  Tree() {
    const char* n = std::getenv("ZEPHYN_SCAN_BENCH_FILES");
    files = n ? std::strtoull(n, nullptr, 10) : 200'000;
    // A tree made by an earlier run (its ZEPHYN_SCAN_BENCH_FILES given too), kept afterwards:
    // a million files take long to make.
    if (const char* given = std::getenv("ZEPHYN_SCAN_BENCH_ROOT")) {
      root = given;
      owned = false;
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "zephyn-scan-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    constexpr std::size_t kFolders = 2'000;
    for (std::size_t i = 0; i < files; ++i) {
      const fs::path dir =
          root / ("g" + std::to_string(i % kFolders % 20)) / ("d" + std::to_string(i % kFolders));
      if (i < kFolders) fs::create_directories(dir);
      const fs::path file = dir / ("f" + std::to_string(i));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      const std::string bytes(i % 64, 'x');
      if (::write(fd, bytes.data(), bytes.size()) < 0) std::abort();
      ::close(fd);
    }
  }
  ~Tree() {
    if (!owned) return;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ScanDirectoryUsage(benchmark::State& state) {
  auto& t = tree();
  desktops::ScanStopRegistry registry;
  desktops::ScanOptions options;
  options.registry = &registry;
  desktops::ScanEventSink sink = [](std::string_view, const desktops::DirectoryScanProgress*) {};
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto r = desktops::scan_directory_usage(t.root.string(), sink, options);
    if (!r) state.SkipWithError(r.error().c_str());
    total = r ? *r : 0;
  }
  state.counters["files"] = static_cast<double>(t.files);
  state.counters["bytes"] = static_cast<double>(total);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
}

void run_shell(benchmark::State& state, const std::string& command) {
  auto& t = tree();
  const std::string line =
      command + " '" + t.root.string() + "' " +
      (command.rfind("find", 0) == 0 ? "-type f -printf '%s\\n' | awk '{s+=$1} END {print s}'"
                                     : "") +
      " > /dev/null";
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) state.SkipWithError("baseline failed");
  }
  state.counters["files"] = static_cast<double>(t.files);
}

void BM_FindAwkBaseline(benchmark::State& state) { run_shell(state, "find"); }
void BM_DuBaseline(benchmark::State& state) { run_shell(state, "du -sb"); }

// Warm the cache once before any timing.
const bool kWarm =
    (tree(), std::system(("du -sb '" + tree().root.string() + "' > /dev/null").c_str()), true);

// ZEPHYN_SCAN_BENCH_ITERATIONS (default 5) runs of each.
const benchmark::IterationCount kIterations = [] {
  const char* n = std::getenv("ZEPHYN_SCAN_BENCH_ITERATIONS");
  return n ? std::max<benchmark::IterationCount>(1, std::strtoll(n, nullptr, 10)) : 5;
}();

BENCHMARK(BM_FindAwkBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->UseRealTime();
BENCHMARK(BM_DuBaseline)->Unit(benchmark::kMillisecond)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_ScanDirectoryUsage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->UseRealTime();

}  // namespace
