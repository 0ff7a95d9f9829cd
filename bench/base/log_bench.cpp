// One log record with every output on, as the programs run: the console batched (to standard
// error, here sent to /dev/null), the log file, and a webview hook that writes the record as
// the pages' event payload; beside one fmt::format of the same record's line. Short records
// ("回执 ACK: 42"-sized) and 1 KB ones, from one thread and from four.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json_write.h"
#include "base/log.h"

namespace {

namespace logging = zephyn::logging;

constexpr std::string_view kTarget = "zephyn_app_lib::websocket::fanout";

std::string message_of(std::int64_t size) {
  std::string m = "ACK sent successfully for message ";
  m.resize(static_cast<std::size_t>(size), 'x');
  return m;
}

// The outputs, set up once for the whole run.
struct Outputs {
  std::filesystem::path dir;
  Outputs() {
    char tmpl[] = "/tmp/zephyn-log-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
    logging::set_console_to_stderr(true);
    logging::set_console_batched(true);
    if (!logging::init_logging(dir / "logs")) std::abort();
    logging::set_webview_sink([](std::string_view line, logging::Level level) {
      std::string payload = "{\"level\":";
      payload += std::to_string(static_cast<int>(level));
      payload += ",\"message\":";
      zephyn::json::write_string(payload, line);
      payload += '}';
      benchmark::DoNotOptimize(payload.data());
    });
  }
  ~Outputs() {
    logging::set_webview_sink(nullptr);
    logging::close_log_file();
    logging::flush_console();
    std::filesystem::remove_all(dir);
  }
};

Outputs& outputs() {
  static Outputs o;
  return o;
}

void BM_LogRecordAllOutputs(benchmark::State& state) {
  outputs();
  const std::string m = message_of(state.range(0));
  for (auto _ : state) logging::info(kTarget, "{}", m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordAllOutputs)->Arg(60)->Arg(1000);
BENCHMARK(BM_LogRecordAllOutputs)->Arg(60)->Threads(4)->UseRealTime();

// A record logged below its target's limit: only the check.
void BM_LogRecordFiltered(benchmark::State& state) {
  outputs();
  const std::string m = message_of(60);
  for (auto _ : state) logging::debug("zephyn_db::query", "{}", m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRecordFiltered);

void BM_BaselineFormatLine(benchmark::State& state) {
  const std::string m = message_of(state.range(0));
  for (auto _ : state) {
    auto line = fmt::format("[{}][{}][\x1b[{}m{}\x1b[0m][{}] {}", "2026-12-16", "03:04:05", "32",
                            "INFO", kTarget, m);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineFormatLine)->Arg(60)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
