// Strict record decoding against nlohmann's own DOM parse of the same 5 MB text; writing
// strings as JSON, and measuring what they take first, over plain, mixed and escape-heavy text.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_write.h"

namespace {

using namespace zephyn;

// Sender is the nested fromUser record: uid is a plain string, while nickname is optional.
struct Sender {
  std::string uid;
  std::optional<std::string> nickname;
};
// The field table is built on the first call, and the same reference is returned on every later
// call.
const json::RecordInfo& describe(json::Tag<Sender>) {
  static const json::RecordInfo info = json::record(
      "Sender", {json::field<&Sender::uid>("uid"), json::field<&Sender::nickname>("nickname")});
  return info;
}

// Item holds the fields of each generated record. unknownField has no member, so the decoder must
// step over it. body is kept as a whole nlohmann value instead of being split into fields.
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

// Adds records until the size reaches target, so the text overshoots by less than one record. For
// i = 40 the record has id "100040", roomId "3" (40 % 37), sendTime 1700000039880 (40 * 997
// added), uid "40" and score 5.5 (40 % 7 = 5).
std::string make_text(std::size_t target) {
  std::string out = "[";
  for (int i = 0; out.size() < target; ++i) {
    // A comma goes before every record except the first, keeping the array valid JSON.
    if (i) out += ",";
    // Inside a raw string, \n is the two characters of a JSON escape, which a decoder turns into a
    // newline.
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
  // 5 << 20 is 5,242,880 bytes. The text is built on first use and shared by both decode
  // benchmarks.
  static const std::string t = make_text(5 << 20);
  return t;
}

void BM_StrictDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto r = json::decode<std::vector<Item>>(text());
    // Here the error is used directly as a C string for the skip message.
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

// A 1 MB text of one kind: 0 plain ASCII, 1 chat text (CJK, emoji, a few quotes and line
// breaks), 2 mostly bytes to escape (control characters, quotes, a byte that is not UTF-8).
const std::string& string_text(std::int64_t kind) {
  // All three texts are built together on first use. Each repeats its unit until it holds at least
  // 1 << 20 = 1,048,576 bytes, overshooting by less than one unit.
  static const std::array<std::string, 3> texts = [] {
    std::array<std::string, 3> t;
    const std::array<std::string_view, 3> units = {
        "The quick brown fox jumps over the lazy dog 0123. ",
        "你好，这是一条消息 with \"quotes\" and a line\nbreak; emoji 😀 ok. ",
        "\x01\t\"\\a\n\x1f\xff\r"};
    for (std::size_t k = 0; k < t.size(); ++k)
      while (t[k].size() < (1 << 20)) t[k] += units[k];
    return t;
  }();
  // kind must be 0, 1 or 2, which is exactly what DenseRange(0, 2) supplies.
  return texts[static_cast<std::size_t>(kind)];
}

void BM_WriteString(benchmark::State& state) {
  const std::string& s = string_text(state.range(0));
  std::string out;
  for (auto _ : state) {
    // The output string is reused across iterations, so each pass writes into an existing string
    // instead of building a new one.
    out.clear();
    json::write_string(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, not the longer escaped output, so the three kinds compare per
  // source byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_StringSize(benchmark::State& state) {
  const std::string& s = string_text(state.range(0));
  // Only the computed size is kept; nothing is written.
  for (auto _ : state) benchmark::DoNotOptimize(json::string_size(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_WriteString)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringSize)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
