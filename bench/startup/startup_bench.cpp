// How long zephyn-headless takes from its start to the "app-state-ready" event, with an
// empty data folder (settings read, first database created and migrated, client built) and
// with the database a previous start left; as baselines, a bare program that opens the same
// SQLite file (new, and as zephyn left it), and starting and ending /bin/true.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, av[0], &actions, nullptr, av.data(), ev.data()) != 0)
    throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Reads standard output until a line holding `needle` has arrived.
bool read_until(int fd, const std::string& needle) {
  std::string seen;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(needle) != std::string::npos) return true;
  }
}

int finish(Child& c) {
  close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  return status;
}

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
  Child c = spawn({ZEPHYN_HEADLESS_PROGRAM}, r.env(home));
  const bool ready = read_until(c.out, "\"app-state-ready\"");
  finish(c);
  return ready;
}

void BM_HeadlessStartupToReady(benchmark::State& state) {
  Resources r;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path home = r.root / ("run" + std::to_string(run++));  // an empty data folder each time
    auto env = r.env(home);
    state.ResumeTiming();
    Child c = spawn({ZEPHYN_HEADLESS_PROGRAM}, env);
    if (!read_until(c.out, "\"app-state-ready\"")) state.SkipWithError("no app-state-ready");
    state.PauseTiming();
    finish(c);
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
    Child c = spawn({ZEPHYN_HEADLESS_PROGRAM}, env);
    if (!read_until(c.out, "\"app-state-ready\"")) state.SkipWithError("no app-state-ready");
    state.PauseTiming();
    finish(c);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HeadlessStartupExistingDatabase)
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
    Child c = spawn({ZEPHYN_SQLITE_OPEN_HELPER, file}, {});
    if (!read_until(c.out, "ready")) state.SkipWithError("the helper failed");
    state.PauseTiming();
    finish(c);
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
    Child c = spawn({ZEPHYN_SQLITE_OPEN_HELPER, file}, {});
    if (!read_until(c.out, "ready")) state.SkipWithError("the helper failed");
    state.PauseTiming();
    finish(c);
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
    Child c = spawn({"/bin/true"}, {});
    finish(c);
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
