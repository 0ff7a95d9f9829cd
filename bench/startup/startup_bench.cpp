// How long zephyn-headless takes from its start to the "app-state-ready" event, with an
// empty data folder (settings read, first database created and migrated, client built) and
// with the database a previous start left; as baselines, a bare program that opens the same
// SQLite file (new, and as zephyn left it), and starting and ending /bin/true.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using zephyn::bench::ChildProcess;

// A resource folder with the shipped settings, removed at the end of the run.
struct Resources {
  fs::path root;
  Resources() {
    char tmpl[] = "/tmp/zephyn-startup-bench-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "resources");
    fs::copy(ZEPHYN_CONFIGURATION_DIR, root / "resources/configuration",
             fs::copy_options::recursive);
  }
  ~Resources() { fs::remove_all(root); }

  std::vector<std::string> env(const fs::path& home) const {
    return {"HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "ZEPHYN_RESOURCE_DIR=" + (root / "resources").string(),
            "ZEPHYN_IM_BASIC_AUTH=id:secret",
            "LANG=C"};
  }
  // The start-up database of a data folder.
  static fs::path database(const fs::path& home) { return home / "data/com.zephyn.pc/db.sqlite"; }
};

// Starts the program in `home` and waits for "app-state-ready"; false when it never came.
bool start_to_ready(const Resources& r, const fs::path& home) {
  ChildProcess c({ZEPHYN_HEADLESS_PROGRAM}, r.env(home));
  return c.read_until("\"app-state-ready\"");
}

void BM_HeadlessStartupToReady(benchmark::State& state) {
  Resources r;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path home = r.root / ("run" + std::to_string(run++));  // an empty data folder each time
    auto env = r.env(home);
    state.ResumeTiming();
    ChildProcess c({ZEPHYN_HEADLESS_PROGRAM}, env);
    if (!c.read_until("\"app-state-ready\"")) state.SkipWithError("no app-state-ready");
    state.PauseTiming();
    c.finish();
    state.ResumeTiming();
  }
}
// One start per repetition; the report gives the median over the repetitions.
BENCHMARK(BM_HeadlessStartupToReady)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

void BM_HeadlessStartupExistingDatabase(benchmark::State& state) {
  Resources r;
  const fs::path home = r.root / "home";
  if (!start_to_ready(r, home)) state.SkipWithError("the first start did not get ready");
  const auto env = r.env(home);
  for (auto _ : state) {
    ChildProcess c({ZEPHYN_HEADLESS_PROGRAM}, env);
    if (!c.read_until("\"app-state-ready\"")) state.SkipWithError("no app-state-ready");
    state.PauseTiming();
    c.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HeadlessStartupExistingDatabase)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

// Start-up with an existing database of the program as built (arg 0) and of variants that link
// one library normally instead of opening it at its first use (1 libcurl, 2 ALSA, 3 the X
// client libraries, 4 GLib/GIO). Run with --benchmark_enable_random_interleaving=true so that
// all meet the same machine.
void BM_HeadlessStartupLinked(benchmark::State& state) {
  static const char* const kPrograms[] = {ZEPHYN_HEADLESS_PROGRAM, ZEPHYN_HEADLESS_LINKED_CURL,
                                          ZEPHYN_HEADLESS_LINKED_ALSA, ZEPHYN_HEADLESS_LINKED_X11,
                                          ZEPHYN_HEADLESS_LINKED_GIO};
  const char* program = kPrograms[state.range(0)];
  Resources r;
  const fs::path home = r.root / "home";
  if (!start_to_ready(r, home)) state.SkipWithError("the first start did not get ready");
  const auto env = r.env(home);
  for (auto _ : state) {
    ChildProcess c({program}, env);
    if (!c.read_until("\"app-state-ready\"")) state.SkipWithError("no app-state-ready");
    state.PauseTiming();
    c.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HeadlessStartupLinked)
    ->DenseRange(0, 4)
    ->ArgName("linked")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

// The baseline of both: a program that opens the SQLite file and reads its schema.
void BM_BareSqliteOpenNewFile(benchmark::State& state) {
  Resources r;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = r.root / ("bare" + std::to_string(run++));
    fs::create_directories(dir);
    const std::string file = (dir / "db.sqlite").string();
    state.ResumeTiming();
    ChildProcess c({ZEPHYN_SQLITE_OPEN_HELPER, file}, {});
    if (!c.read_until("ready")) state.SkipWithError("the helper failed");
    state.PauseTiming();
    c.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareSqliteOpenNewFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

void BM_BareSqliteOpenExistingFile(benchmark::State& state) {
  Resources r;
  const fs::path home = r.root / "home";
  if (!start_to_ready(r, home)) state.SkipWithError("the first start did not get ready");
  const std::string file = Resources::database(home).string();
  for (auto _ : state) {
    ChildProcess c({ZEPHYN_SQLITE_OPEN_HELPER, file}, {});
    if (!c.read_until("ready")) state.SkipWithError("the helper failed");
    state.PauseTiming();
    c.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareSqliteOpenExistingFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

void BM_BaselineTrivialProcess(benchmark::State& state) {
  for (auto _ : state) {
    ChildProcess c({"/bin/true"}, {});
    c.finish();
  }
}
BENCHMARK(BM_BaselineTrivialProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
