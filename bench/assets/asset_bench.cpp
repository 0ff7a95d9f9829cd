// Serving a page asset: a fresh decompression per request, measured beside the bare one-shot
// Brotli decode of the same stored bytes (the floor any server of this table pays).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include "base/log.h"
#include "manifest/asset_server.h"

namespace {

using zephyn::manifest::embedded_asset_table;

// The fallback chain logs each miss at Debug; keep the figures free of console output.
const bool kQuiet = (zephyn::logging::set_console_enabled(false), true);

void BM_BaselineBrotliDecode(benchmark::State& state, const char* key) {
  const auto stored = *embedded_asset_table().compressed(key);
  const std::size_t size = embedded_asset_table().get(key)->size();
  std::vector<std::uint8_t> out(size);
  for (auto _ : state) {
    std::size_t out_size = out.size();
    BrotliDecoderDecompress(stored.size(), stored.data(), &out_size, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_GetAsset(benchmark::State& state, const char* path) {
  for (auto _ : state) {
    auto response = zephyn::manifest::get_asset(embedded_asset_table(), path);
    benchmark::DoNotOptimize(response);
  }
}

BENCHMARK_CAPTURE(BM_BaselineBrotliDecode, bell, "/sound/bell.mp3");
BENCHMARK_CAPTURE(BM_GetAsset, bell, "/sound/bell.mp3");
BENCHMARK_CAPTURE(BM_BaselineBrotliDecode, index, "/index.html");
BENCHMARK_CAPTURE(BM_GetAsset, index, "/index.html");
// A route walks the whole fallback chain before it reaches the page.
BENCHMARK_CAPTURE(BM_GetAsset, route, "/checkupdate");

}  // namespace
