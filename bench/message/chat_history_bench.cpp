// query_chat_history over one room of 100,000 messages (a quarter of them files), one page of
// 20, beside the same SELECT on raw SQLite with the page's JSON built by nlohmann, in the same
// run. Cases: type filter only, keyword hit and keyword miss; page 1 and page 500.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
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

namespace {

namespace fs = std::filesystem;
using namespace zephyn;

const bool kQuiet = (logging::set_console_enabled(false), true);

constexpr std::int64_t kMessages = 100'000;

struct Case {
  const char* type;     // messageType, or null
  const char* keyword;  // searchKeyword, or null
  std::uint32_t page;
};
// Indexed by the benchmark argument.
constexpr Case kCases[] = {
    {"file", nullptr, 1},    {"file", nullptr, 500},    {nullptr, "hello", 1},
    {nullptr, "hello", 500}, {nullptr, "zzzz-miss", 1},
};

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::abort();
  }
}

struct Fixture {
  fs::path dir;
  fs::path file;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-history-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto conn = configuration::connect_database(dir, std::string("bench"));
    if (!conn || !migration::apply_pending_migrations(*conn)) std::abort();
    file = conn->path();
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO im_message (id, uid, nickname, room_id, send_time, "
                       "message_type, body, login_uid, send_status) VALUES "
                       "(?, 'sender', 'Sender', 'room', ?, ?, ?, 'bench', 'success')",
                       -1, &stmt, nullptr);
    for (std::int64_t i = 0; i < kMessages; ++i) {
      const bool file_message = i % 4 == 0;
      const std::string id = std::to_string(1'000'000 + i);
      const std::string body =
          file_message
              ? R"({"fileName":"report-)" + std::to_string(i) +
                    R"(.pdf","url":"https://files.example/)" + std::to_string(i) + R"("})"
              : R"({"content":"hello there, message number )" + std::to_string(i) + R"("})";
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, 1'700'000'000'000 + i * 1'000);
      sqlite3_bind_int(stmt, 3, file_message ? 4 : 1);
      sqlite3_bind_text(stmt, 4, body.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    exec(db, "COMMIT");
    sqlite3_close(db);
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
  data.user_session = std::make_shared<AsyncMutex<UserSession>>(UserSession{"t", "r", "bench"});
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

std::optional<std::string> column_text(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
}
nlohmann::json column_int(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return nullptr;
  return sqlite3_column_int64(stmt, i);
}

// Baseline: the same SELECT, prepared once, and the page's records built and written by
// nlohmann.
void BM_RawChatHistorySelect(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  sqlite3* db = nullptr;
  if (sqlite3_open(fixture().file.c_str(), &db) != SQLITE_OK) std::abort();
  std::string sql =
      "SELECT id, uid, nickname, room_id, send_time, message_type, body, message_marks, "
      "create_time, update_time, login_uid, send_status, time_block FROM im_message "
      "WHERE login_uid = ?2 AND room_id = ?3";
  if (c.type) sql += " AND message_type = 4";
  if (c.keyword) {
    sql +=
        " AND (CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '$.content') END LIKE ?1"
        " OR CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '$.fileName') END LIKE ?1"
        " OR CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '$.url') END LIKE ?1"
        " OR LOWER(body) LIKE ?1)";
  }
  sql += " ORDER BY send_time DESC LIMIT 20 OFFSET ?4";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  const std::string pattern = c.keyword ? std::string("%") + c.keyword + "%" : "";
  for (auto _ : state) {
    if (c.keyword) sqlite3_bind_text(stmt, 1, pattern.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, "room", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 4, std::int64_t{c.page - 1} * 20);
    nlohmann::json messages = nlohmann::json::array();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto body = column_text(stmt, 6);
      nlohmann::json message = {
          {"id", *column_text(stmt, 0)},
          {"roomId", *column_text(stmt, 3)},
          {"type", column_int(stmt, 5)},
          {"body", body ? nlohmann::json::parse(*body) : nlohmann::json()},
          {"messageMarks", nullptr},
          {"sendTime", column_int(stmt, 4)},
      };
      messages.push_back(
          {{"createId", *column_text(stmt, 0)},
           {"createTime", column_int(stmt, 4)},
           {"updateId", nullptr},
           {"updateTime", nullptr},
           {"fromUser",
            {{"uid", *column_text(stmt, 1)}, {"nickname", column_text(stmt, 2).value_or("")}}},
           {"message", std::move(message)},
           {"oldMsgId", nullptr},
           {"timeBlock", column_int(stmt, 12)}});
    }
    sqlite3_reset(stmt);
    nlohmann::json reply = {
        {"messages", std::move(messages)}, {"hasMore", true}, {"currentPage", c.page}};
    auto text = reply.dump();
    benchmark::DoNotOptimize(text);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_RawChatHistorySelect)
    ->DenseRange(0, 4)
    ->ArgNames({"case"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
