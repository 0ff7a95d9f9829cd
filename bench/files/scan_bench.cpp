// The directory scanner over a generated tree (ZEPHYN_SCAN_BENCH_FILES files, default 200,000,
// in 2,000 folders), warm cache, beside `find T -type f -printf '%s\n' | awk` and `du -sb T`
// in the same run. The peak resident size is reported as a counter: run once with 200,000 and
// once with 1,000,000 files to compare.
// Deep chains: a chain of 600, 1,200 and 2,400 folders named by 255 bytes, one file in each;
// the counter "peak_growth_kb" is how far the scan raised the process's peak resident size,
// beside du's whole peak on the same chain ("du_peak_kb").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/log.h"
#include "desktops/directory_scanner.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"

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
    if (!r) state.SkipWithError(r.error().text().c_str());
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

// --- Deep chains ---------------------------------------------------------------------------

// Resident and peak resident size of this process, in KiB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// Chains made once per depth, removed at exit.
struct Chains {
  zephyn::testing::TempDir root{"zephyn-chain-bench"};
  std::map<long, fs::path> made;
  // Paths deeper than the system takes are removed through descriptors first.
  ~Chains() {
    for (const auto& [depth, at] : made) zephyn::testing::remove_deep(at);
  }
  const fs::path& of(long depth) {
    auto it = made.find(depth);
    if (it != made.end()) return it->second;
    const fs::path at = root / std::to_string(depth);
    zephyn::testing::make_chain(at, static_cast<std::size_t>(depth), 255, 1);
    return made.emplace(depth, at).first->second;
  }
};

Chains& chains() {
  static Chains c;
  return c;
}

void BM_ScanDeepChain(benchmark::State& state) {
  const fs::path& chain = chains().of(state.range(0));
  desktops::ScanStopRegistry registry;
  desktops::ScanOptions options;
  options.registry = &registry;
  desktops::ScanEventSink sink = [](std::string_view, const desktops::DirectoryScanProgress*) {};
  long growth = 0;
  for (auto _ : state) {
    // The peak starts again from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    auto r = desktops::scan_directory_usage(chain.string(), sink, options);
    if (!r || *r != 0) state.SkipWithError("the chain's files were not all measured");
    growth = std::max(growth, status_kb("VmHWM:") - before);
  }
  state.counters["depth"] = static_cast<double>(state.range(0));
  state.counters["peak_growth_kb"] = static_cast<double>(growth);
}

void BM_DuDeepChainBaseline(benchmark::State& state) {
  const fs::path& chain = chains().of(state.range(0));
  long peak = 0;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("du", "du", "-sb", chain.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    peak = std::max(peak, usage.ru_maxrss);
  }
  state.counters["depth"] = static_cast<double>(state.range(0));
  state.counters["du_peak_kb"] = static_cast<double>(peak);
}

BENCHMARK(BM_DuDeepChainBaseline)
    ->Arg(600)
    ->Arg(1200)
    ->Arg(2400)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ScanDeepChain)
    ->Arg(600)
    ->Arg(1200)
    ->Arg(2400)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
