// sql|select of 10,000 rows beside the same query through the SQLite C API with the rows built
// as JSON values and written out; fs|read of a 256 MiB file in 1 MiB calls beside
// `dd bs=1M` over the same file. Both modules run in process on the headless back end, called
// as a page calls them; each figure is measured beside its baseline in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/async_runtime.h"
#include "manifest/permissions.h"
#include "plugins/fs_module.h"
#include "plugins/sql_module.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/child_process.h"
#include "support/module_call.h"
#include "support/page_home.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRows = 10'000;
constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

// A folder with the config folder, a Downloads folder and a 256 MiB file in it; the
// application on it with the sql and fs modules.
struct Fixture {
  zephyn::bench::PageHome home{"zephyn-plugins-bench", kFileBytes, kChunk};
  fs::path root = home.root();
  zephyn::Runtime runtime;
  std::unique_ptr<zephyn::shell::App> app;

  Fixture() {
    auto ctx = home.context({"Zephyn", "3.0.9", "com.zephyn.pc"});
    zephyn::shell::AppBuilder builder;
    builder.module(std::make_unique<zephyn::SqlModule>());
    builder.module(std::make_unique<zephyn::FsModule>(zephyn::manifest::permission_table()));
    auto built =
        builder.build(std::move(ctx), runtime,
                      std::make_unique<zephyn::shell::HeadlessBackend>([](const std::string&) {}));
    if (!built.ok()) std::abort();
    app = std::move(built->app);
    call("plugin:sql|load", {{"db", "sqlite:bench.db"}});
    call("plugin:sql|execute",
         {{"db", "sqlite:bench.db"},
          {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT)"}});
    call("plugin:sql|execute",
         {{"db", "sqlite:bench.db"},
          {"query",
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
           "INSERT INTO t (name, score, note) SELECT 'name ' || x, x * 0.25, "
           "CASE WHEN x % 3 = 0 THEN NULL ELSE 'a note about row ' || x END FROM c"}});
  }
  ~Fixture() { app.reset(); }

  // The reply's text; aborts on an error.
  std::string call(const std::string& cmd, json args) {
    return zephyn::bench::call_module(*app, cmd, std::move(args));
  }

  fs::path db_file() const { return root / "config/com.zephyn.pc/bench.db"; }
  fs::path big_file() const { return root / "home/Downloads/big.bin"; }

  static Fixture& shared() {
    static Fixture f;
    return f;
  }
};

constexpr const char* kQuery = "SELECT id, name, score, note FROM t";

void BM_SqlSelect10kRows(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = f.call("plugin:sql|select", {{"db", "sqlite:bench.db"}, {"query", kQuery}}).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SqlSelect10kRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same query on a connection of its own, each row made an object of JSON values,
// the whole written as text.
void BM_SqliteCApiPlusJson(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return state.SkipWithError("cannot open the database");
  std::size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr);
    json rows = json::array();
    const int n = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      json row = json::object();
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            row[name] = sqlite3_column_int64(stmt, i);
            break;
          case SQLITE_FLOAT:
            row[name] = sqlite3_column_double(stmt, i);
            break;
          case SQLITE_TEXT:
            row[name] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            break;
          default:
            row[name] = nullptr;
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    bytes = rows.dump().size();
  }
  sqlite3_close(db);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SqliteCApiPlusJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FsRead256MiBIn1MiBCalls(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  for (auto _ : state) {
    const std::string rid = f.call("plugin:fs|open", {{"path", f.big_file().string()}});
    const json rid_value = json::parse(rid);
    for (std::size_t n = 0; n < kFileBytes; n += kChunk)
      benchmark::DoNotOptimize(zephyn::bench::call_module_reply(
          *f.app, "plugin:fs|read", {{"rid", rid_value}, {"len", kChunk}}));
    f.call("plugin:resources|close", {{"rid", rid_value}});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FsRead256MiBIn1MiBCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline: dd over the same file.
void BM_DdBs1M(benchmark::State& state) {
  Fixture& f = Fixture::shared();
  for (auto _ : state) {
    zephyn::bench::ChildProcess dd(
        {"/usr/bin/dd", "if=" + f.big_file().string(), "of=/dev/null", "bs=1M"}, {});
    while (dd.read_line()) {
    }
    dd.finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DdBs1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
