// Strict record decoding against nlohmann's own DOM parse of the same 5 MB text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace zephyn;

struct Sender {
  std::string uid;
  std::optional<std::string> nickname;
};
const json::RecordInfo& describe(json::Tag<Sender>) {
  static const json::RecordInfo info = json::record(
      "Sender", {json::field<&Sender::uid>("uid"), json::field<&Sender::nickname>("nickname")});
  return info;
}

struct Item {
  std::optional<std::string> id;
  std::optional<std::string> room_id;
  std::optional<std::uint8_t> type;
  std::optional<nlohmann::json> body;
  std::optional<std::int64_t> send_time;
  Sender from;
  std::optional<std::vector<std::string>> tags;
};
const json::RecordInfo& describe(json::Tag<Item>) {
  static const json::RecordInfo info = json::record(
      "Item", {json::field<&Item::id>("id"), json::field<&Item::room_id>("roomId"),
               json::field<&Item::type>("type"), json::field<&Item::body>("body"),
               json::field<&Item::send_time>("sendTime"), json::field<&Item::from>("fromUser"),
               json::field<&Item::tags>("tags")});
  return info;
}

std::string make_text(std::size_t target) {
  std::string out = "[";
  for (int i = 0; out.size() < target; ++i) {
    if (i) out += ",";
    out += R"({"id":")" + std::to_string(100000 + i) + R"(","roomId":")" + std::to_string(i % 37) +
           R"(","type":1,"sendTime":)" + std::to_string(1700000000000LL + i * 997) +
           R"(,"fromUser":{"uid":")" + std::to_string(i % 101) + R"(","nickname":"用户)" +
           std::to_string(i) +
           R"("},"tags":["a","b"],"unknownField":{"x":[1,2,3],"y":"skip me"},)" +
           R"("body":{"content":"Hello, this is message number )" + std::to_string(i) +
           R"( with some text \n and 中文 content to make it realistic.","reply":null,"urls":[],)" +
           R"("atUidList":["1","2"],"score":)" + std::to_string(i % 7) + R"(.5}})";
  }
  return out + "]";
}

const std::string& text() {
  static const std::string t = make_text(5 << 20);
  return t;
}

void BM_StrictDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::decode<std::vector<Item>>(text());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
