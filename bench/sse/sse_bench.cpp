// A streamed answer of Chinese text cut into network-sized chunks (characters split at the
// cuts), read by SseParser, and the same bytes split on "\n\n" with no UTF-8 check and no
// line classification as the baseline. The ratio is what the parser's checks cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "im_request_client/sse.h"

namespace {

using zephyn::im_request_client::SseLine;
using zephyn::im_request_client::SseParser;

std::vector<std::string> chunks(std::size_t events, std::size_t chunk_size) {
  std::string body;
  for (std::size_t i = 0; i < events; ++i)
    body += "data: 你好，这是流式回答的一部分，包含一些中文字符。\n\n";
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += chunk_size)
    out.push_back(body.substr(at, chunk_size));
  return out;
}

void BM_SseParser(benchmark::State& state) {
  const auto input = chunks(static_cast<std::size_t>(state.range(0)), 1400);
  std::size_t bytes = 0;
  for (const auto& c : input) bytes += c.size();
  for (auto _ : state) {
    SseParser p;
    std::size_t payloads = 0;
    for (const auto& c : input) {
      for (const auto& e : p.feed(c).events)
        for (const auto& l : e.lines) payloads += l.kind != SseLine::Kind::Other;
    }
    benchmark::DoNotOptimize(payloads);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BareSplit(benchmark::State& state) {
  const auto input = chunks(static_cast<std::size_t>(state.range(0)), 1400);
  std::size_t bytes = 0;
  for (const auto& c : input) bytes += c.size();
  for (auto _ : state) {
    std::string buffer;
    std::size_t payloads = 0;
    for (const auto& c : input) {
      buffer += c;
      for (auto at = buffer.find("\n\n"); at != std::string::npos; at = buffer.find("\n\n")) {
        std::string event = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        payloads += event.starts_with("data:");
      }
    }
    benchmark::DoNotOptimize(payloads);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_SseParser)->Arg(100)->Arg(10000);
BENCHMARK(BM_BareSplit)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
