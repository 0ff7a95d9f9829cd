// query_files over 1,000,000 stored messages of which 10 % carry files: page 1 and page 50 of
// 20, with and without a keyword, beside the same indexed SQL run through the SQLite C API
// plus the building of equivalent JSON, in the same run. Medians come from the repetitions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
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

namespace {

namespace fs = std::filesystem;
using namespace zephyn;

const bool kQuiet = (logging::set_console_enabled(false), true);
constexpr std::int64_t kMessages = 1'000'000;
constexpr std::uint32_t kPageSize = 20;
constexpr std::int64_t kNow = 1'800'000'000'000;

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::abort();
  }
}

struct Store {
  fs::path dir, file;
  std::optional<configuration::DatabaseConnection> conn;
  Store() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-files-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto c = configuration::connect_database(dir, std::string("bench"));
    if (!c || !migration::apply_pending_migrations(*c)) std::abort();
    file = c->path();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      std::abort();
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, "BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO im_message (id, uid, nickname, room_id, send_time, "
                       "message_type, body, login_uid, send_status) VALUES (?,?,?,?,?,?,?,?,?)",
                       -1, &stmt, nullptr);
    for (std::int64_t i = 0; i < kMessages; ++i) {
      const bool is_file = i % 10 == 0;
      const std::string id = std::to_string(1'000'000 + i);
      const std::string uid = "sender-" + std::to_string(i % 50);
      const std::string room = "room-" + std::to_string(i % 500);
      const std::string body =
          is_file ? R"({"fileName":")" + std::string(i % 30 == 0 ? "report-" : "file-") +
                        std::to_string(i) + R"(.pdf","fileSize":12345,"url":"https://f.example/)" +
                        std::to_string(i) + R"("})"
                  : R"({"content":"hello there, message number )" + std::to_string(i) + R"("})";
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, uid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, "Sender", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, room.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 5, 1'700'000'000'000 + i * 1'000);
      sqlite3_bind_int(stmt, 6, is_file ? (i % 20 == 0 ? 6 : 4) : 1);
      sqlite3_bind_text(stmt, 7, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 8, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 9, "success", -1, SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    exec(db, "COMMIT");
    // The index the command creates on its first call, made here so both sides have it.
    exec(db,
         "CREATE INDEX IF NOT EXISTS idx_im_message_login_type_time "
         "ON im_message (login_uid, message_type, send_time)");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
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
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(json::encode(*r));
  }
}

// The same page straight through the C API: the select, the thumbnail lookup, and the reply
// built with nlohmann from the parsed bodies.
void BM_RawSqlBaseline(benchmark::State& state) {
  auto& s = store();
  sqlite3* db = nullptr;
  sqlite3_open_v2(s.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const bool keyword = state.range(1) != 0;
  std::string sql =
      "SELECT id, uid, nickname, room_id, send_time, message_type, body, message_marks, "
      "create_time, update_time, login_uid, send_status, time_block FROM im_message "
      "WHERE login_uid = ? AND (message_type = ? OR message_type = ?)";
  if (keyword) {
    sql += " AND (";
    for (const char* path :
         {"$.fileName", "$.file_name", "$.name", "$.originalFileName", "$.originalName",
          "$.original_name", "$.title", "$.fileTitle", "$.url", "$.downloadUrl", "$.content"})
      sql += std::string("LOWER(CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '") + path +
             "') END) LIKE ? OR ";
    sql += "LOWER(body) LIKE ?)";
  }
  sql += " ORDER BY send_time DESC LIMIT ? OFFSET ?";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* thumbs = nullptr;
  for (auto _ : state) {
    int at = 1;
    sqlite3_bind_text(stmt, at++, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, at++, 4);
    sqlite3_bind_int(stmt, at++, 6);
    if (keyword)
      for (int i = 0; i < 12; ++i) sqlite3_bind_text(stmt, at++, "%report%", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, at++, kPageSize);
    sqlite3_bind_int64(stmt, at++, (state.range(0) - 1) * kPageSize);
    nlohmann::json files = nlohmann::json::array();
    std::vector<std::string> ids;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 6));
      auto parsed = nlohmann::json::parse(body);
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      files.push_back({{"id", ids.back()},
                       {"fileName", parsed.value("fileName", "")},
                       {"fileSize", parsed.value("fileSize", 0)},
                       {"uploadTime", sqlite3_column_int64(stmt, 4)},
                       {"sender",
                        {{"id", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))},
                         {"name", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))}}},
                       {"downloadUrl", parsed.value("url", "")}});
    }
    sqlite3_reset(stmt);
    if (!ids.empty()) {
      std::string lookup = "SELECT id, login_uid, thumbnail_path FROM im_message WHERE ";
      for (std::size_t i = 0; i < ids.size(); ++i)
        lookup += i ? " OR (id = ? AND login_uid = ?)" : "(id = ? AND login_uid = ?)";
      sqlite3_prepare_v2(db, lookup.c_str(), -1, &thumbs, nullptr);
      int k = 1;
      for (const auto& id : ids) {
        sqlite3_bind_text(thumbs, k++, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(thumbs, k++, "bench", -1, SQLITE_STATIC);
      }
      while (sqlite3_step(thumbs) == SQLITE_ROW) {
      }
      sqlite3_finalize(thumbs);
    }
    benchmark::DoNotOptimize(nlohmann::json{{"timeGroupedFiles", files}}.dump());
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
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
