// A 1 GiB file under the cache directory sent by upload_file_put (the path check, the PUT
// streamed from the file, a progress message per read) to the loopback HTTPS sink, and the
// same file sent by `curl -T file --cacert ca.pem` to the same sink as the baseline, in the
// same run. The sink hashes every byte for both. Counters: the resident memory the upload
// adds at its peak (the peak is reset before each), and the largest resident size of a curl
// child.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "base/log.h"
#include "command/upload_command.h"
#include "shell/paths.h"
#include "support/async_test.h"
#include "support/put_sink.h"

namespace {

using namespace zephyn;
namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 1ull << 30;
const bool kQuiet = (logging::set_console_enabled(false), true);

struct Setup {
  testing::PutSink sink;
  fs::path root;
  fs::path file;
  std::unique_ptr<shell::Paths> paths;
  Runtime runtime{2, 2};

  Setup() {
    char pattern[] = "/tmp/zephyn-upload-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root = pattern;
    const fs::path cache = root / "cache/com.zephyn.pc";
    fs::create_directories(cache);
    file = cache / "one-gib.bin";
    std::map<std::string, std::string> env = {{"HOME", (root / "home").string()},
                                              {"XDG_CACHE_HOME", (root / "cache").string()},
                                              {"XDG_DATA_HOME", (root / "data").string()}};
    paths = std::make_unique<shell::Paths>(
        "com.zephyn.pc", [env](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    std::mt19937_64 gen(1);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const auto v = gen();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t i = 0; i < kSize / block.size(); ++i) {
      block[0] = static_cast<char>(i);  // no two MiB alike
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~Setup() {
    runtime.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The sink records an upload before it answers, so the last record is this upload's.
bool received_whole_file(const testing::PutSink& sink) {
  const auto all = sink.uploads();
  return !all.empty() && all.back().complete && all.back().bytes == kSize;
}

void BM_UploadFilePut(benchmark::State& state) {
  Setup& s = setup();
  double growth_mib = 0;
  std::uint64_t messages = 0;
  command::UploadSlots slots(command::kMaxConcurrentUploads);
  for (auto _ : state) {
    reset_peak_rss();
    const long before = status_kib("VmRSS:");
    command::PutUploadArgs args;
    args.url = s.sink.base_url() + "/bench/one-gib.bin";
    args.path = "one-gib.bin";
    args.base_dir = "AppCache";
    im_request_client::HttpClientOptions options;
    options.ca_file = s.sink.ca_file();
    command::PostProgress progress = [&messages](const command::UploadProgress& p) {
      benchmark::DoNotOptimize(json::encode(p));
      ++messages;
    };
    auto r = testing::block_on(s.runtime.executor(),
                               command::upload_file_put_from(*s.paths, std::move(args), options,
                                                             std::move(progress), slots));
    const long peak = status_kib("VmHWM:");
    if (!r) state.SkipWithError(r.error().text().c_str());
    if (!received_whole_file(s.sink))
      state.SkipWithError("the sink did not receive the whole file");
    growth_mib = std::max(growth_mib, static_cast<double>(peak - before) / 1024.0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_MiB"] = growth_mib;
  state.counters["progress_messages"] =
      static_cast<double>(messages) / static_cast<double>(state.iterations());
}

void BM_CurlBaseline(benchmark::State& state) {
  Setup& s = setup();
  const std::string command = "curl -sS -f -o /dev/null --cacert '" + s.sink.ca_file().string() +
                              "' -T '" + s.file.string() + "' '" + s.sink.base_url() +
                              "/bench/one-gib.bin'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    if (!received_whole_file(s.sink))
      state.SkipWithError("the sink did not receive the whole file");
  }
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["curl_max_rss_MiB"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}

// One upload at a time, alternating, so that a change in the machine's load falls on both
// sides alike: compare the medians of the rounds.
const bool kRegistered = [] {
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("BM_CurlBaseline", BM_CurlBaseline)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_UploadFilePut", BM_UploadFilePut)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
