// A command's whole path through zephyn-headless (Release): request line in, reply line out,
// each figure beside a baseline measured in the same run:
// - query_chat_history, page 1 of 20 over one room of 100,000 messages (type class "file",
//   keyword "hello", and neither), beside the same select through the SQLite C API with the
//   reply built by nlohmann (support/message_store.h);
// - query_files, page 1 of 20 over 1,000,000 messages (with and without a keyword), beside the
//   same;
// - the fixed cost: a synchronous no-op (is_app_state_ready) and an asynchronous one
//   (ws_is_connected), round trip.
// Times are medians of the repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/headless_driver.h"
#include "support/message_store.h"

namespace {

using zephyn::bench::HeadlessDriver;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRoomMessages = 100'000;
constexpr std::int64_t kFileMessages = 1'000'000;

// The program signed in as "bench" on its own database, filled by `seed` behind its back.
template <class Seed>
std::unique_ptr<HeadlessDriver> signed_in(Seed seed) {
  auto program = std::make_unique<HeadlessDriver>(HeadlessDriver::Options{
      ZEPHYN_HEADLESS_PROGRAM,
      "database:\n  sqlite_file: t.sqlite\nbackend:\n  base_url: http://127.0.0.1:9\n"
      "  ws_url: ws://127.0.0.1:9/ws\n",
      {}});
  auto switched = program->call("switch_user_database", R"({"uid":"bench"})");
  if (switched.line.find("\"ok\":null") == std::string::npos)
    throw std::runtime_error(switched.line);
  program->call("update_token", R"({"req":{"uid":"bench","token":"T","refreshToken":"R"}})");
  seed(program->data_dir() / "db_bench.sqlite");
  return program;
}

HeadlessDriver& room_program() {
  static auto p = signed_in([](const std::filesystem::path& db) {
    zephyn::bench::seed_room(db, "bench", "room", kRoomMessages);
  });
  return *p;
}

HeadlessDriver& files_program() {
  static auto p = signed_in([](const std::filesystem::path& db) {
    zephyn::bench::seed_file_messages(db, "bench", kFileMessages);
  });
  return *p;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One round trip per iteration, timed from the request's write to the reply's last byte.
void round_trips(benchmark::State& state, HeadlessDriver& program, const std::string& cmd,
                 const std::string& args) {
  for (int i = 0; i < 20; ++i) program.call(cmd, args);  // warm
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = program.call(cmd, args);
    state.SetIterationTime(seconds(reply.last_byte - start));
    if (reply.line.find("\"error\":") != std::string::npos)
      return state.SkipWithError(reply.line.c_str());
  }
}

// Indexed by the benchmark argument.
constexpr zephyn::bench::HistoryCase kHistory[] = {
    {"file", nullptr, 1}, {nullptr, "hello", 1}, {nullptr, nullptr, 1}};

std::string history_args(const zephyn::bench::HistoryCase& c) {
  std::string param = R"({"param":{"roomId":"room",)";
  if (c.type) param += R"("messageType":")" + std::string(c.type) + "\",";
  if (c.keyword) param += R"("searchKeyword":")" + std::string(c.keyword) + "\",";
  return param + R"("pagination":{"page":)" + std::to_string(c.page) + R"(,"pageSize":20}}})";
}

std::string files_args(bool keyword) {
  return std::string(R"({"param":{"navigationType":"myFiles",)") +
         (keyword ? R"("searchKeyword":"report",)" : "") + R"("page":1,"pageSize":20}})";
}

void repeat(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(500)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

void BM_NoOpSyncThroughProgram(benchmark::State& state) {
  round_trips(state, room_program(), "is_app_state_ready", "{}");
}
BENCHMARK(BM_NoOpSyncThroughProgram)->Apply(repeat);

void BM_NoOpAsyncThroughProgram(benchmark::State& state) {
  round_trips(state, room_program(), "ws_is_connected", "{}");
}
BENCHMARK(BM_NoOpAsyncThroughProgram)->Apply(repeat);

void BM_ChatHistoryThroughProgram(benchmark::State& state) {
  round_trips(state, room_program(), "query_chat_history", history_args(kHistory[state.range(0)]));
}
BENCHMARK(BM_ChatHistoryThroughProgram)->DenseRange(0, 2)->ArgName("case")->Apply(repeat);

void BM_ChatHistoryRawSql(benchmark::State& state) {
  room_program();
  zephyn::bench::RawChatHistory raw(room_program().data_dir() / "db_bench.sqlite", "bench", "room",
                                    kHistory[state.range(0)]);
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(raw.page());
    state.SetIterationTime(seconds(Clock::now() - start));
  }
}
BENCHMARK(BM_ChatHistoryRawSql)->DenseRange(0, 2)->ArgName("case")->Apply(repeat);

void BM_QueryFilesThroughProgram(benchmark::State& state) {
  round_trips(state, files_program(), "query_files", files_args(state.range(0) != 0));
}
BENCHMARK(BM_QueryFilesThroughProgram)->DenseRange(0, 1)->ArgName("keyword")->Apply(repeat);

void BM_QueryFilesRawSql(benchmark::State& state) {
  zephyn::bench::RawFilePage raw(files_program().data_dir() / "db_bench.sqlite", "bench",
                                 state.range(0) != 0, 1, 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(raw.page());
    state.SetIterationTime(seconds(Clock::now() - start));
  }
}
BENCHMARK(BM_QueryFilesRawSql)->DenseRange(0, 1)->ArgName("keyword")->Apply(repeat);

}  // namespace

BENCHMARK_MAIN();
