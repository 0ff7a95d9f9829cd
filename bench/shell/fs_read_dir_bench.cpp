// The main thread while a large directory read runs: zephyn-headless reads a folder of
// 200,000 files with plugin:fs|read_dir while a no-op command (plugin:os|platform) is sent
// right behind it. Figures: the no-op's answer time during the read beside the same no-op
// alone, the read itself beside `find` over the same folder, and the program's resident
// memory before the read and after its reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using zephyn::bench::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200'000;

// A data folder whose download folder holds kFiles empty files; made once per run.
struct Fixture {
  fs::path root;
  fs::path downloads;
  Fixture() {
    char tmpl[] = "/tmp/zephyn-readdir-bench-XXXXXX";
    root = mkdtemp(tmpl);
    downloads = root / "home/Downloads";
    fs::create_directories(downloads);
    fs::create_directories(root / "resources");
    fs::copy(ZEPHYN_CONFIGURATION_DIR, root / "resources/configuration",
             fs::copy_options::recursive);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = (downloads / ("file-" + std::to_string(i) + ".txt")).string();
      int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ~Fixture() { fs::remove_all(root); }

  std::unique_ptr<ChildProcess> start() const {
    const fs::path home = root / "home";
    auto c = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZEPHYN_HEADLESS_PROGRAM},
        std::vector<std::string>{
            "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_DOWNLOAD_DIR=" + downloads.string(),
            "ZEPHYN_RESOURCE_DIR=" + (root / "resources").string(),
            "ZEPHYN_IM_BASIC_AUTH=id:secret", "LANG=C"});
    if (!c->read_until("\"app-state-ready\"")) return nullptr;
    return c;
  }
  static Fixture& shared() {
    static Fixture f;
    return f;
  }
};

// Sends one command and reads lines until its reply (the id is a string no other line has).
Clock::duration round_trip(ChildProcess& c, const std::string& id, const std::string& request) {
  const auto start = Clock::now();
  c.write_line(request);
  const std::string tag = "\"id\":\"" + id + "\"";
  c.read_until(tag);
  return Clock::now() - start;
}

std::string no_op(const std::string& id) {
  return R"({"id":")" + id + R"(","cmd":"plugin:os|platform"})";
}

void BM_NoOpCommandAlone(benchmark::State& state) {
  auto c = Fixture::shared().start();
  if (!c) return state.SkipWithError("no app-state-ready");
  int n = 0;
  for (auto _ : state) {
    const std::string id = "noop" + std::to_string(n++);
    auto took = round_trip(*c, id, no_op(id));
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_NoOpCommandAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// One read of the whole folder per iteration with the no-op right behind it; the time is the
// no-op's. The program's RSS is taken before the first read and after the last reply.
void BM_NoOpCommandDuringReadDir(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  auto c = f.start();
  if (!c) return state.SkipWithError("no app-state-ready");
  round_trip(*c, "warm", no_op("warm"));
  const double rss_before = zephyn::bench::status_kb(c->pid(), "VmRSS") / 1024.0;
  int n = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    const std::string read_id = "read" + std::to_string(n);
    const std::string noop_id = "noop" + std::to_string(n++);
    const auto read_start = Clock::now();
    c->write_line(R"({"id":")" + read_id + R"(","cmd":"plugin:fs|read_dir","args":{"path":")" +
                  f.downloads.string() + R"("}})");
    const auto noop_start = Clock::now();
    c->write_line(no_op(noop_id));
    // Either reply may come first: before the no-op's when the read holds the main thread.
    bool read_done = false, noop_done = false;
    while (!(read_done && noop_done)) {
      auto line = c->read_line();
      if (!line) return state.SkipWithError("the program ended");
      if (line->find("\"id\":\"" + noop_id + "\"") != std::string::npos) {
        noop_done = true;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - noop_start).count());
      } else if (line->find("\"id\":\"" + read_id + "\"") != std::string::npos) {
        read_done = true;
      }
    }
    read_seconds += std::chrono::duration<double>(Clock::now() - read_start).count();
  }
  // The heap is handed back right after the reply is written: take RSS once it settles.
  double rss_after = zephyn::bench::status_kb(c->pid(), "VmRSS") / 1024.0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = zephyn::bench::status_kb(c->pid(), "VmRSS") / 1024.0;
    if (now >= rss_after) break;
    rss_after = now;
  }
  state.counters["rss_before_MB"] = rss_before;
  state.counters["rss_after_MB"] = rss_after;
  state.counters["read_dir_s"] = read_seconds / static_cast<double>(n);
}
BENCHMARK(BM_NoOpCommandDuringReadDir)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// Baseline: find over the same folder.
void BM_FindSameFolder(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  for (auto _ : state) {
    ChildProcess find({"/usr/bin/find", f.downloads.string()}, {});
    while (find.read_line()) {
    }
    find.finish();
  }
}
BENCHMARK(BM_FindSameFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
