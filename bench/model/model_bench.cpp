// A getMsgList-like reply (5,000 records, about 5 MB) decoded in one pass, and 1,000
// MessageResp written, each beside nlohmann's parse and dump of the same data.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "im_request_client/model/api_result.h"
#include "im_request_client/model/message.h"

namespace {

using namespace zephyn;

// Builds one record whose ids repeat (createId and uid modulo 101, roomId modulo 37) and whose
// body is padded with 600 to 799 'x' characters, so record lengths vary. For example, i = 250
// gives roomId "28", a 650-character pad and createTime 1700000000250. It also carries an escaped
// quote, nulls and nested maps.
std::string record(int i) {
  std::string pad(600 + (i % 200), 'x');
  return R"({"createId":")" + std::to_string(i % 101) + R"(","createTime":)" +
         std::to_string(1700000000000LL + i) + R"(,"updateId":null,"updateTime":)" +
         std::to_string(1700000000000LL + i) + R"(,"fromUser":{"uid":")" + std::to_string(i % 101) +
         R"(","nickname":"用户)" + std::to_string(i) + R"("},"message":{"id":")" +
         std::to_string(500000 + i) + R"(","roomId":")" + std::to_string(i % 37) +
         R"(","type":1,"body":{"content":"message )" + std::to_string(i) + " " + pad +
         R"(","reply":{"id":"1","body":"quoted \"text\""},"atUidList":["1","2"],"urlContentMap":{}},)" +
         R"("messageMarks":{"1":{"count":)" + std::to_string(i % 5) +
         R"(,"userMarked":false},"2":{"count":1,"userMarked":true}},)" + R"("sendTime":)" +
         std::to_string(1700000000000LL + i * 1000) + R"(},"oldMsgId":null,"timeBlock":null})";
}

std::string reply(int n) {
  std::string out = R"({"success":true,"code":200,"msg":"ok","data":[)";
  for (int i = 0; i < n; ++i) {
    // A comma goes before every record except the first, so the array stays valid JSON.
    if (i) out += ",";
    out += record(i);
  }
  return out + R"(],"version":"1"})";
}

// The function-local static builds the 5,000-record text once and shares it across all benchmarks
// and iterations.
const std::string& reply_text() {
  static const std::string t = reply(5000);
  return t;
}

void BM_DecodeReply(benchmark::State& state) {
  for (auto _ : state) {
    auto r = model::decode_api_result<std::vector<model::MessageResp>>(reply_text());
    // A failed decode marks the run as an error and reports the decoder's own message.
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Throughput is the iteration count times the reply's size, the same formula the nlohmann case
  // uses, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}

void BM_NlohmannParseReply(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(reply_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}

std::vector<model::MessageResp> records_1000() {
  auto r = model::decode_api_result<std::vector<model::MessageResp>>(reply_text());
  // Takes the decoded records and keeps only the first 1,000, dropping the rest.
  auto list = std::move(*r->data);
  list.resize(1000);
  return list;
}

void BM_EncodeRecords(benchmark::State& state) {
  const auto list = records_1000();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::encode(list);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // `bytes` holds the last iteration's output length; every iteration encodes the same list, so
  // each length is the same.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDump(benchmark::State& state) {
  // nlohmann's value is parsed from this code's own encoding of the same 1,000 records, so both
  // dump benchmarks write identical data.
  const auto value = nlohmann::json::parse(json::encode(records_1000()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_NlohmannParseReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
