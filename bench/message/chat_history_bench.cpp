// query_chat_history over one room of 100,000 messages (a quarter of them files), one page of
// 20, beside the same SELECT on raw SQLite with the page's JSON built by nlohmann, in the same
// run. Cases: type filter only, keyword hit and keyword miss; page 1 and page 500.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "base/log.h"
#include "command/chat_history_command.h"
#include "configuration/database.h"
#include "migration/src/lib.h"
#include "repository/chat_history_repository.h"
#include "shell/ipc.h"
#include "support/message_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;

const bool kQuiet = (logging::set_console_enabled(false), true);

constexpr std::int64_t kMessages = 100'000;

// messageType or null, searchKeyword or null, page.
using Case = bench::HistoryCase;
// Indexed by the benchmark argument.
constexpr Case kCases[] = {
    {"file", nullptr, 1},    {"file", nullptr, 500},    {nullptr, "hello", 1},
    {nullptr, "hello", 500}, {nullptr, "zzzz-miss", 1},
};

struct Fixture {
  fs::path dir;
  fs::path file;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-history-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto conn = configuration::connect_database(dir, std::string("bench"));
    if (!conn || !migration::apply_pending_migrations(*conn)) std::abort();
    file = conn->path();
    bench::seed_room(file, "bench", "room", kMessages);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

template <class T>
T block_on(Runtime& rt, Awaitable<T> aw) {
  auto wrap = [](Awaitable<T> a) -> Awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  return std::move(
      *boost::asio::co_spawn(rt.executor(), wrap(std::move(aw)), boost::asio::use_future).get());
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_QueryChatHistory(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  auto conn = configuration::DatabaseConnection::open(fixture().file);
  if (!conn) std::abort();
  AppData data;
  data.db = std::make_shared<AsyncRwLock<configuration::DatabaseConnection>>(std::move(*conn));
  data.user_session = std::make_shared<AsyncMutex<UserSession>>(UserSession{"bench"});
  Runtime rt(2, 2);
  model::ChatHistoryQueryParam p;
  p.room_id = "room";
  if (c.type) p.message_type = c.type;
  if (c.keyword) p.search_keyword = c.keyword;
  p.pagination = {c.page, 20};
  for (auto _ : state) {
    auto reply = block_on(rt, command::run_query_chat_history(data, p));
    if (!reply) std::abort();
    auto text = shell::write_json(*reply);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_QueryChatHistory)
    ->DenseRange(0, 4)
    ->ArgNames({"case"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The select and thumbnail lookup alone, on this thread: what the command adds to them.
void BM_ChatHistorySelect(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  auto conn = configuration::DatabaseConnection::open(fixture().file);
  if (!conn) std::abort();
  repository::ChatHistoryQuery q;
  q.login_uid = "bench";
  q.room_id = "room";
  if (c.type) q.types = {4};
  if (c.keyword) q.keyword = c.keyword;
  q.offset = std::uint64_t{c.page - 1} * 20;
  q.limit = 20;
  for (auto _ : state) {
    auto rows = repository::query_chat_history(*conn, q);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ChatHistorySelect)
    ->DenseRange(0, 4)
    ->ArgNames({"case"})
    ->Unit(benchmark::kMillisecond);

// Baseline: the same SELECT, prepared once, and the page's records built and written by
// nlohmann.
void BM_RawChatHistorySelect(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  bench::RawChatHistory raw(fixture().file, "bench", "room", c);
  for (auto _ : state) {
    auto text = raw.page();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RawChatHistorySelect)
    ->DenseRange(0, 4)
    ->ArgNames({"case"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
