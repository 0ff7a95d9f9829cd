// Opening the local database. Each case runs beside a baseline on raw SQLite in the same run:
//   new file:      connect_database + all migrations   vs  sqlite3_open + WAL + the same schema SQL
//   existing file: connect_database + nothing pending  vs  sqlite3_open + WAL + one schema read
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "configuration/database.h"
#include "migration/src/lib.h"
#include "migration/src/m20220101_000001_create_table.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;

// The Info lines of every open would drown the figures.
const bool kQuiet = (logging::set_console_enabled(false), true);

// Makes a fresh, uniquely named directory under the system temporary folder for one benchmark, and
// removes it with everything inside when the benchmark ends, ignoring any error.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Removes the database together with its WAL and shared-memory side files, so the next open starts
// from no file at all; missing files are not an error.
void remove_db(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
}

void exec(sqlite3* db, const std::string& sql) {
  // Any failed statement aborts the run rather than letting a broken baseline report a fast
  // figure.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// The raw baseline's schema, written by hand: the migrations table, the create statements, four
// added columns and five version rows.
void raw_schema(sqlite3* db) {
  exec(db,
       "CREATE TABLE IF NOT EXISTS \"schema_migrations\" ( \"version\" varchar NOT NULL PRIMARY "
       "KEY, \"applied_at\" bigint NOT NULL )");
  for (const auto& sql : migration::create_table_statements()) exec(db, sql);
  exec(db, "ALTER TABLE \"im_user\" ADD COLUMN \"token\" varchar");
  exec(db, "ALTER TABLE \"im_user\" ADD COLUMN \"refresh_token\" varchar");
  exec(db, "ALTER TABLE \"im_message\" ADD COLUMN \"time_block\" bigint");
  exec(db, "ALTER TABLE \"im_message\" ADD COLUMN \"thumbnail_path\" varchar");
  for (int i = 0; i < 5; ++i)
    exec(db, "INSERT INTO schema_migrations VALUES ('m" + std::to_string(i) + "', 0)");
}

// Opens or creates the file, switches it to WAL, then reads sqlite_master once so the schema is
// loaded as connect_database would need it.
sqlite3* raw_open(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    std::abort();
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "SELECT count(*) FROM sqlite_master");
  return db;
}

void BM_NewFile_ConnectAndMigrate(benchmark::State& state) {
  TempDir dir;
  for (auto _ : state) {
    // The removal is untimed, so each round measures only connecting and running every migration
    // on a new file.
    state.PauseTiming();
    remove_db(dir.path / "db_bench.sqlite");
    state.ResumeTiming();
    auto db = configuration::connect_database(dir.path, std::string("bench"));
    if (!db || !migration::apply_pending_migrations(*db)) std::abort();
  }
}
BENCHMARK(BM_NewFile_ConnectAndMigrate)->Unit(benchmark::kMillisecond);

void BM_NewFile_RawSqliteBaseline(benchmark::State& state) {
  TempDir dir;
  const auto file = dir.path / "raw.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(file);
    state.ResumeTiming();
    sqlite3* db = raw_open(file);
    raw_schema(db);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_NewFile_RawSqliteBaseline)->Unit(benchmark::kMillisecond);

void BM_ExistingFile_ConnectAndMigrate(benchmark::State& state) {
  TempDir dir;
  {
    auto db = configuration::connect_database(dir.path, std::string("bench"));
    if (!db || !migration::apply_pending_migrations(*db)) std::abort();
  }
  for (auto _ : state) {
    auto db = configuration::connect_database(dir.path, std::string("bench"));
    if (!db || !migration::apply_pending_migrations(*db)) std::abort();
  }
}
BENCHMARK(BM_ExistingFile_ConnectAndMigrate)->Unit(benchmark::kMillisecond);

void BM_ExistingFile_RawSqliteBaseline(benchmark::State& state) {
  TempDir dir;
  const auto file = dir.path / "raw.sqlite";
  {
    sqlite3* db = raw_open(file);
    raw_schema(db);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    sqlite3* db = raw_open(file);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_ExistingFile_RawSqliteBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
