// A file read as text through zephyn-headless (Release): plugin:fs|read_text_file of 64 MiB of
// NUL bytes (384 MiB as written, past the cap of a reply of file text) and of 60 MiB of plain
// text that needs no escape, with no-op commands sent one after another while the read runs.
// Per file:
// - growth_mb: the program's peak memory over the read, VmHWM after it less VmRSS before it
//   (the high-water mark reset first through clear_refs), the largest of the iterations;
// - reply_ms: from the request until the read's reply line has arrived whole (median);
// - noop_ms, noop_max_ms: how long a no-op command sent meanwhile waited for its reply (median
//   and largest of them all): one that comes behind a long reply line waits for it to be read;
// - reply_mb: the read's reply line; refused: 1 when the read was refused.
// Run it again with ZEPHYN_BENCH_PROGRAM=<an earlier build> for the figures before a change.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using zephyn::bench::HeadlessDriver;
using zephyn::bench::median;
using zephyn::bench::ms;
using zephyn::bench::status_mb;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNulBytes = std::size_t{64} << 20;
constexpr std::size_t kTextBytes = std::size_t{60} << 20;

// VmHWM starts again from VmRSS.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Lines of ASCII text, none of which needs an escape, up to `size` bytes.
void write_text(const fs::path& file, std::size_t size) {
  const std::string line =
      "The quick brown fox jumps over the lazy dog, 0123456789; a line of plain text.";
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() + 1 <= size) text.append(line).push_back(' ');
  text.resize(size, '.');
  std::ofstream(file, std::ios::binary) << text;
}

// range(0): 0 the file of NUL bytes, 1 the plain text.
void BM_ReadTextFile(benchmark::State& state) {
  const bool nul = state.range(0) == 0;
  const fs::path downloads =
      fs::temp_directory_path() / ("zephyn-bench-fs-text-" + std::to_string(::getpid()));
  fs::create_directories(downloads);
  const fs::path file = downloads / (nul ? "nul.bin" : "text.txt");
  if (nul) {
    std::ofstream(file, std::ios::binary).flush();
    fs::resize_file(file, kNulBytes);
  } else {
    write_text(file, kTextBytes);
  }
  {
    HeadlessDriver program({ZEPHYN_HEADLESS_PROGRAM,
                            "database:\n  sqlite_file: t.sqlite\nbackend:\n  base_url: "
                            "http://127.0.0.1:9\n  ws_url: ws://127.0.0.1:9/ws\n",
                            {"XDG_DOWNLOAD_DIR=" + downloads.string()}});
    const std::string args = R"({"path":)" + zephyn::bench::json_string(file.string()) + "}";
    std::vector<double> growth, reply_ms, noop_ms;
    double reply_mb = 0;
    bool refused = false;
    for (auto _ : state) {
      reset_peak(program.pid());
      const double before = status_mb(program.pid(), "VmRSS");
      std::uint64_t read = 0;
      const std::string line = program.request("plugin:fs|read_text_file", args, "login", read);
      program.expect(read);
      const auto start = Clock::now();
      program.write(line);
      HeadlessDriver::Reply reply;
      std::atomic<bool> replied{false};
      std::thread waiting([&] {
        reply = program.wait_reply(read);
        replied = true;
      });
      // No-op commands one after another until the read's reply is in.
      while (!replied) {
        std::uint64_t noop = 0;
        const std::string noop_line = program.request("is_app_state_ready", "{}", "login", noop);
        program.expect(noop);
        const auto sent = Clock::now();
        program.write(noop_line);
        noop_ms.push_back(ms(program.wait_reply(noop).last_byte - sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      waiting.join();
      const double peak = status_mb(program.pid(), "VmHWM");
      state.SetIterationTime(std::chrono::duration<double>(reply.last_byte - start).count());
      growth.push_back(peak - before);
      reply_ms.push_back(ms(reply.last_byte - start));
      reply_mb = static_cast<double>(reply.line.size()) / (1 << 20);
      refused = reply.line.find("\"error\":") != std::string::npos;
      if (!refused && reply.line.find("\"ok\":\"") == std::string::npos)
        return state.SkipWithError(reply.line.substr(0, 200).c_str());
    }
    state.counters["growth_mb"] = *std::max_element(growth.begin(), growth.end());
    state.counters["reply_ms"] = median(reply_ms);
    state.counters["noop_ms"] = median(noop_ms);
    state.counters["noop_max_ms"] = *std::max_element(noop_ms.begin(), noop_ms.end());
    state.counters["reply_mb"] = reply_mb;
    state.counters["refused"] = refused ? 1 : 0;
  }
  fs::remove_all(downloads);
}
BENCHMARK(BM_ReadTextFile)
    ->ArgName("text")
    ->DenseRange(0, 1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
