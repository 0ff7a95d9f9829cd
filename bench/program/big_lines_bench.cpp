// Very long lines through zephyn-headless (Release), each figure beside a baseline from the
// same run:
// - the main loop while a reply of some ninety megabytes is written to a reader that has
//   stopped reading: a no-op command and a log record sent meanwhile, timed until the record
//   reaches standard error (the log's console: the answer on standard output comes after the
//   long line, as it must); beside the same pair at rest. A loop that waits for standard
//   output never gets there: such tries count as "stalled" at the deadline.
// - the memory of a 50 MB request line: the peak (VmHWM) and what stays (VmRSS) once it is
//   answered, in MB and as a multiple of the line; beside the program at rest before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using zephyn::bench::HeadlessDriver;
using zephyn::bench::ms;
using zephyn::bench::status_mb;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStalled{2000};
// The file whose bytes make the long reply: 64 MiB, the most a whole read returns, 85 MiB as
// Base64.
constexpr std::size_t kFileBytes = std::size_t{64} << 20;
constexpr std::size_t kRequestLine = std::size_t{50} << 20;

HeadlessDriver start(const std::string& downloads) {
  return HeadlessDriver({ZEPHYN_HEADLESS_PROGRAM,
                         "database:\n  sqlite_file: t.sqlite\nbackend:\n  base_url: "
                         "http://127.0.0.1:9\n  ws_url: ws://127.0.0.1:9/ws\n",
                         {"XDG_DOWNLOAD_DIR=" + downloads}});
}

// --- The loop while a long reply is written ---------------------------------------------

// range(0): 0 at rest (the baseline), 1 while the long reply is written.
void BM_NoOpWhileALongReplyIsWritten(benchmark::State& state) {
  const bool busy = state.range(0) == 1;
  const fs::path downloads =
      fs::temp_directory_path() / ("zephyn-bench-big-" + std::to_string(::getpid()));
  fs::create_directories(downloads);
  const fs::path file = downloads / "big.bin";
  if (busy) {
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
    std::ofstream(file, std::ios::binary) << bytes;
  }
  {
    HeadlessDriver program = start(downloads.string());
    std::vector<double> took;
    int stalled = 0, n = 0;
    for (auto _ : state) {
      std::uint64_t big = 0;
      if (busy) {
        program.pause_output(true);
        const std::string line = program.request(
            "plugin:fs|read_file", R"({"path":)" + zephyn::bench::json_string(file.string()) + "}",
            "login", big);
        program.expect(big);
        program.write(line);
        // Read, encoded and being written: the pipe is full and the writer waits.
        if (!program.wait_output_full()) return state.SkipWithError("the long reply never came");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const auto pair = program.send_noop_and_log("no-op " + std::to_string(n++));
      const bool came = program.wait_count(*pair.logged, 1, kStalled);
      const auto end = Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(end - pair.sent).count());
      took.push_back(ms(end - pair.sent));
      if (!came) ++stalled;
      program.pause_output(false);
      if (busy) {
        auto reply = program.wait_reply(big);
        if (reply.line.find("\"bytes\":\"") == std::string::npos)
          return state.SkipWithError(reply.line.substr(0, 200).c_str());
      }
      program.wait_reply(pair.noop);
    }
    std::sort(took.begin(), took.end());
    state.counters["median_ms"] = took[took.size() / 2];
    state.counters["max_ms"] = took.back();
    state.counters["stalled"] = stalled;
  }
  fs::remove_all(downloads);
}
BENCHMARK(BM_NoOpWhileALongReplyIsWritten)
    ->ArgName("busy")
    ->DenseRange(0, 1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- The memory of a long request line ---------------------------------------------------------

void BM_LongRequestLineMemory(benchmark::State& state) {
  const fs::path downloads = fs::temp_directory_path();
  HeadlessDriver program = start(downloads.string());
  const double rest = status_mb(program.pid(), "VmRSS");
  std::uint64_t id = 0;
  std::string line = program.request(
      "is_app_state_ready", R"({"pad":")" + std::string(kRequestLine, 'x') + "\"}", "login", id);
  const double line_mb = static_cast<double>(line.size()) / (1 << 20);
  for (auto _ : state) {
    program.expect(id);
    program.write(line);
    program.wait_reply(id);
  }
  // What stays is looked at after the allocator had a moment to hand pages back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double peak = status_mb(program.pid(), "VmHWM");
  const double after = status_mb(program.pid(), "VmRSS");
  state.counters["line_mb"] = line_mb;
  state.counters["rest_mb"] = rest;
  state.counters["peak_mb"] = peak;
  state.counters["peak_over_rest_mb"] = peak - rest;
  state.counters["peak_x_line"] = peak / line_mb;
  state.counters["goal_mb"] = 2.5 * line_mb + 20;
  state.counters["after_mb"] = after;
  state.counters["after_over_rest_mb"] = after - rest;
}
BENCHMARK(BM_LongRequestLineMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
