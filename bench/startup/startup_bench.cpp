// How long zephyn-headless takes from its start to the "app-state-ready" event, with an
// empty data folder (settings read, first database created and migrated, client built),
// and, as the baseline, how long starting and ending /bin/true takes on this machine.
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

void BM_HeadlessStartupToReady(benchmark::State& state) {
  char tmpl[] = "/tmp/zephyn-startup-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "resources");
  fs::copy(ZEPHYN_CONFIGURATION_DIR, root / "resources/configuration", fs::copy_options::recursive);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path home = root / ("run" + std::to_string(run++));  // an empty data folder each time
    std::vector<std::string> env{"HOME=" + home.string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_CACHE_HOME=" + (home / "cache").string(),
                                 "ZEPHYN_RESOURCE_DIR=" + (root / "resources").string(),
                                 "ZEPHYN_IM_BASIC_AUTH=id:secret",
                                 "LANG=C"};
    state.ResumeTiming();
    Child c = spawn({ZEPHYN_HEADLESS_PROGRAM}, env);
    if (!read_until(c.out, "\"app-state-ready\"")) state.SkipWithError("no app-state-ready");
    state.PauseTiming();
    finish(c);
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
// One start per repetition; the report gives the median over the repetitions.
BENCHMARK(BM_HeadlessStartupToReady)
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
