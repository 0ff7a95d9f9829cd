// The "http" module's download of 256 MiB through fetch_read_body beside libcurl's easy API and
// the curl program fetching the same body from the same loopback peer in the same run (five
// repetitions each, compared by their medians), and the memory a 1 GiB body costs a page that
// reads it slowly (the growth of the process's resident set), and the memory 200 transfers
// nobody reads hold, and keep after they are cancelled, beside the webview's budget.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async_runtime.h"
#include "manifest/permissions.h"
#include "plugins/http_module.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "shell/heap_release.h"
#include "shell/resources.h"
#include "support/body_server.h"
#include "support/module_call.h"

namespace {

using nlohmann::json;

constexpr std::uint64_t kBody = std::uint64_t{256} << 20;
constexpr std::uint64_t kBigBody = std::uint64_t{1} << 30;

struct Fixture {
  zephyn::testing::BodyServer peer{false};
  zephyn::Runtime runtime;
  std::unique_ptr<zephyn::shell::App> app;

  Fixture() {
    // ZEPHYN_BENCH_PROGRAM_MALLOC=1: the allocator set as the program sets it at start.
    if (const char* v = std::getenv("ZEPHYN_BENCH_PROGRAM_MALLOC"); v && std::string_view(v) == "1")
      zephyn::shell::return_large_blocks_to_the_system();
    zephyn::shell::AppContext ctx;
    ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
    ctx.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    ctx.permission_check = [](std::string_view, std::string_view, std::string_view,
                              bool) -> zephyn::Result<void, std::string> { return {}; };
    zephyn::shell::AppBuilder builder;
    builder.module(std::make_unique<zephyn::HttpModule>(zephyn::manifest::permission_table()));
    auto built =
        builder.build(std::move(ctx), runtime,
                      std::make_unique<zephyn::shell::HeadlessBackend>([](const std::string&) {}));
    if (!built.ok()) std::abort();
    app = std::move(built->app);
  }

  // The reply's text; aborts on an error.
  std::string call(const std::string& cmd, json args) {
    return zephyn::bench::call_module(*app, cmd, std::move(args));
  }

  // fetch, fetch_send, then fetch_read_body to the end flag; `each` after every chunk.
  template <class Each>
  void download(std::uint64_t size, Each each) {
    const json rid = json::parse(
        call("plugin:http|fetch",
             {{"clientConfig", {{"url", peer.base_url() + "/bytes/" + std::to_string(size)}}}}));
    const json body = json::parse(call("plugin:http|fetch_send", {{"rid", rid}}))["rid"];
    for (;;) {
      const auto reply =
          zephyn::bench::call_module_reply(*app, "plugin:http|fetch_read_body", {{"rid", body}});
      each();
      // Bytes, whose last is the end flag.
      const auto* chunk = zephyn::shell::reply_bytes(*reply);
      if (chunk == nullptr) std::abort();
      if (!chunk->empty() && chunk->back() == 1) break;
    }
  }

  static Fixture& shared() {
    static Fixture f;
    return f;
  }
};

std::uint64_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_HttpFetchReadBody256MiB(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  std::uint64_t reads = 0;
  for (auto _ : state) f.download(kBody, [&] { ++reads; });
  state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_HttpFetchReadBody256MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

// Baseline: the same body through libcurl's easy API, each byte looked at once and dropped.
void BM_LibcurlEasy256MiB(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  const std::string url = f.peer.base_url() + "/bytes/" + std::to_string(kBody);
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void*) -> size_t {
          benchmark::DoNotOptimize(data[0]);
          return size * n;
        });
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
    curl_easy_cleanup(easy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_LibcurlEasy256MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

// Baseline: the same body fetched by the curl program into /dev/null (its start included).
void BM_CurlCommand256MiB(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  std::string url = f.peer.base_url() + "/bytes/" + std::to_string(kBody);
  std::string curl = "curl", silent = "-sS", out = "-o", null = "/dev/null";
  char* argv[] = {curl.data(), silent.data(), out.data(), null.data(), url.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("curl is not installed");
      return;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CurlCommand256MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

// A page that reads a 1 GiB body slowly (a pause after every chunk): the resident set grows by
// the bytes held for it and one chunk's reply, not by the body.
void BM_HttpFetch1GiBSlowReaderRss(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  std::uint64_t growth = 0;
  for (auto _ : state) {
    const std::uint64_t before = rss_bytes();
    std::uint64_t peak = before;
    f.download(kBigBody, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      peak = std::max(peak, rss_bytes());
    });
    growth = peak - before;
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(BM_HttpFetch1GiBSlowReaderRss)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 200 transfers of 8 MiB that nobody reads: the resident set grows by what the webview's
// budget of held bytes lets them hold, and comes back once they are cancelled.
void BM_Http200UnreadTransfersRss(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  const auto& budget = f.app->resources("main").budgets().body_bytes;
  constexpr int kTransfers = 200;
  std::uint64_t held = 0, after = 0, used = 0;
  for (auto _ : state) {
    zephyn::shell::release_heap_after_sending(std::size_t{1} << 30);
    const std::uint64_t before = rss_bytes();
    std::vector<json> rids;
    for (int i = 0; i < kTransfers; ++i) {
      rids.push_back(json::parse(f.call(
          "plugin:http|fetch",
          {{"clientConfig", {{"url", f.peer.base_url() + "/bytes/" + std::to_string(8 << 20)}}}})));
      f.call("plugin:http|fetch_send", {{"rid", rids.back()}});
    }
    // Until the held bytes stop growing for half a second.
    for (std::uint64_t last = ~std::uint64_t{0}; budget->used() != last;) {
      last = budget->used();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    used = budget->used();
    held = rss_bytes() - before;
    for (const auto& rid : rids) f.call("plugin:http|fetch_cancel", {{"rid", rid}});
    // The loop gives the freed heap back on its next turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    after = rss_bytes() > before ? rss_bytes() - before : 0;
  }
  state.counters["budget_MiB"] = static_cast<double>(budget->limit()) / (1 << 20);
  state.counters["held_bytes_MiB"] = static_cast<double>(used) / (1 << 20);
  state.counters["rss_growth_held_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["rss_growth_after_cancel_MiB"] = static_cast<double>(after) / (1 << 20);
}
BENCHMARK(BM_Http200UnreadTransfersRss)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
