// query_files over 1,000,000 stored messages of which 10 % carry files: page 1 and page 50 of
// 20, with and without a keyword, beside the same indexed SQL run through the SQLite C API
// plus the building of equivalent JSON, in the same run. Medians come from the repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "command/file_manager_command.h"
#include "configuration/database.h"
#include "migration/src/lib.h"
#include "support/message_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;

const bool kQuiet = (logging::set_console_enabled(false), true);
constexpr std::int64_t kMessages = 1'000'000;
constexpr std::uint32_t kPageSize = 20;
constexpr std::int64_t kNow = 1'800'000'000'000;

struct Store {
  fs::path dir, file;
  std::optional<configuration::DatabaseConnection> conn;
  Store() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-files-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto c = configuration::connect_database(dir, std::string("bench"));
    if (!c || !migration::apply_pending_migrations(*c)) std::abort();
    file = c->path();
    bench::seed_file_messages(file, "bench", kMessages);
    auto opened = configuration::DatabaseConnection::open(file);
    if (!opened) std::abort();
    conn.emplace(std::move(*opened));
  }
  ~Store() {
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_QueryFiles(benchmark::State& state) {
  auto& s = store();
  command::FileQueryParam p;
  p.navigation_type = "myFiles";
  p.page = static_cast<std::uint32_t>(state.range(0));
  p.page_size = kPageSize;
  if (state.range(1)) p.search_keyword = "report";
  for (auto _ : state) {
    auto r = command::query_file_messages(*s.conn, "bench", p, kNow);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(json::encode(*r));
  }
}

// The same page straight through the C API: the select, the thumbnail lookup, and the reply
// built with nlohmann from the parsed bodies.
void BM_RawSqlBaseline(benchmark::State& state) {
  bench::RawFilePage raw(store().file, "bench", state.range(1) != 0,
                         static_cast<std::uint32_t>(state.range(0)), kPageSize);
  for (auto _ : state) benchmark::DoNotOptimize(raw.page());
}

void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "keyword"});
  for (int page : {1, 50})
    for (int keyword : {0, 1}) b->Args({page, keyword});
  b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_RawSqlBaseline)->Apply(args);
BENCHMARK(BM_QueryFiles)->Apply(args);

}  // namespace
