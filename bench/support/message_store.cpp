/*
 * Fills the im_message table of an SQLite file with generated rows and runs chat-history and
 * file-page queries straight against that file, building JSON replies with nlohmann::json. The
 * seeding functions share one insert path that writes every row inside a single transaction.
 * RawChatHistory and RawFilePage each open a read-only connection and prepare one statement in
 * their constructor. Each page() call binds, steps and resets that statement, so it can be called
 * repeatedly, and the destructor finalizes the statement before closing the connection.
 */
#include "support/message_store.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

namespace zephyn::bench {

namespace {

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string text = sql + ": " + (err ? err : "?");
    // The error text from sqlite3_exec is freed after it has been copied into the exception
    // message.
    sqlite3_free(err);
    throw std::runtime_error(text);
  }
}

sqlite3* open(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed here too.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  // A locked database is retried for up to 10 s instead of failing at once.
  sqlite3_busy_timeout(db, 10'000);
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  return stmt;
}

// Inserts rows made by `row(i, bind)` in one transaction.
template <class Row>
void insert_rows(const std::filesystem::path& file, std::int64_t n, Row row) {
  sqlite3* db = open(file, SQLITE_OPEN_READWRITE);
  exec(db, "BEGIN");
  sqlite3_stmt* stmt = prepare(db,
                               "INSERT INTO im_message (id, uid, nickname, room_id, send_time, "
                               "message_type, body, login_uid, send_status) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?, 'success')");
  // Bindings survive sqlite3_reset, so each row callback must bind all eight parameters again;
  // send_status is always 'success'.
  for (std::int64_t i = 0; i < n; ++i) {
    row(i, stmt);
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

void bind_text(sqlite3_stmt* stmt, int at, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, since callers pass temporaries such as
  // std::to_string results.
  sqlite3_bind_text(stmt, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::optional<std::string> column_text(sqlite3_stmt* stmt, int i) {
  // A NULL column gives nullopt, so it is told apart from an empty string.
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
}
nlohmann::json column_int(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return nullptr;
  return sqlite3_column_int64(stmt, i);
}

}  // namespace

void seed_room(const std::filesystem::path& db_file, const std::string& login_uid,
               const std::string& room, std::int64_t n) {
  insert_rows(db_file, n, [&](std::int64_t i, sqlite3_stmt* stmt) {
    // Every fourth row (i = 0, 4, 8, ...) is a file message with type 4 and a fileName body; the
    // rest are type 1 text messages.
    const bool file_message = i % 4 == 0;
    const std::string body =
        file_message ? R"({"fileName":"report-)" + std::to_string(i) +
                           R"(.pdf","url":"https://files.example/)" + std::to_string(i) + R"("})"
                     : R"({"content":"hello there, message number )" + std::to_string(i) + R"("})";
    bind_text(stmt, 1, std::to_string(1'000'000 + i));
    bind_text(stmt, 2, "sender");
    bind_text(stmt, 3, "Sender");
    bind_text(stmt, 4, room);
    // send_time grows by 1000 per row, so a higher i is newer and comes first under ORDER BY
    // send_time DESC.
    sqlite3_bind_int64(stmt, 5, 1'700'000'000'000 + i * 1'000);
    sqlite3_bind_int(stmt, 6, file_message ? 4 : 1);
    bind_text(stmt, 7, body);
    bind_text(stmt, 8, login_uid);
  });
}

void seed_file_messages(const std::filesystem::path& db_file, const std::string& login_uid,
                        std::int64_t n) {
  insert_rows(db_file, n, [&](std::int64_t i, sqlite3_stmt* stmt) {
    // Every tenth row is a file. Those at multiples of 30 are named report-, the rest file-, and
    // multiples of 20 get type 6, others type 4. So i=0 is a report of type 6, i=10 a file- of
    // type 4, i=20 a file- of type 6 and i=30 a report of type 4.
    const bool is_file = i % 10 == 0;
    const std::string body =
        is_file ? R"({"fileName":")" + std::string(i % 30 == 0 ? "report-" : "file-") +
                      std::to_string(i) + R"(.pdf","fileSize":12345,"url":"https://f.example/)" +
                      std::to_string(i) + R"("})"
                : R"({"content":"hello there, message number )" + std::to_string(i) + R"("})";
    bind_text(stmt, 1, std::to_string(1'000'000 + i));
    // Rows spread over 50 senders and 500 rooms.
    bind_text(stmt, 2, "sender-" + std::to_string(i % 50));
    bind_text(stmt, 3, "Sender");
    bind_text(stmt, 4, "room-" + std::to_string(i % 500));
    sqlite3_bind_int64(stmt, 5, 1'700'000'000'000 + i * 1'000);
    sqlite3_bind_int(stmt, 6, is_file ? (i % 20 == 0 ? 6 : 4) : 1);
    bind_text(stmt, 7, body);
    bind_text(stmt, 8, login_uid);
  });
  sqlite3* db = open(db_file, SQLITE_OPEN_READWRITE);
  // The index the command creates on its first call, made here so both sides have it.
  exec(db,
       "CREATE INDEX IF NOT EXISTS idx_im_message_login_type_time "
       "ON im_message (login_uid, message_type, send_time)");
  // TRUNCATE folds the write-ahead log into the main file and empties it.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// --- Chat history ----------------------------------------------------------------------------

RawChatHistory::RawChatHistory(const std::filesystem::path& db_file, const std::string& login_uid,
                               const std::string& room, HistoryCase c)
    : login_uid_(login_uid), room_(room), case_(c) {
  db_ = open(db_file, SQLITE_OPEN_READONLY);
  // Numbered parameters let the single ?1 pattern serve all four LIKE tests. When there is no
  // keyword, ?1 is absent from the SQL and is never bound.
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
    // The keyword is wrapped in % on both sides, so it matches anywhere in the text; SQLite's LIKE
    // ignores ASCII case.
    pattern_ = std::string("%") + c.keyword + "%";
  }
  // Pages hold 20 rows; page 3 binds an offset of (3 - 1) * 20 = 40.
  sql += " ORDER BY send_time DESC LIMIT 20 OFFSET ?4";
  stmt_ = prepare(db_, sql);
}

RawChatHistory::~RawChatHistory() {
  sqlite3_finalize(stmt_);
  sqlite3_close(db_);
}

std::string RawChatHistory::page() {
  // SQLITE_STATIC is enough because the bound strings are members that outlive the statement.
  if (case_.keyword) sqlite3_bind_text(stmt_, 1, pattern_.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt_, 2, login_uid_.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt_, 3, room_.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt_, 4, std::int64_t{case_.page - 1} * 20);
  nlohmann::json messages = nlohmann::json::array();
  while (sqlite3_step(stmt_) == SQLITE_ROW) {
    auto body = column_text(stmt_, 6);
    nlohmann::json message = {
        {"id", *column_text(stmt_, 0)},
        {"roomId", *column_text(stmt_, 3)},
        {"type", column_int(stmt_, 5)},
        {"body", body ? nlohmann::json::parse(*body) : nlohmann::json()},
        {"messageMarks", nullptr},
        {"sendTime", column_int(stmt_, 4)},
    };
    messages.push_back(
        {{"createId", *column_text(stmt_, 0)},
         {"createTime", column_int(stmt_, 4)},
         {"updateId", nullptr},
         {"updateTime", nullptr},
         {"fromUser",
          {{"uid", *column_text(stmt_, 1)}, {"nickname", column_text(stmt_, 2).value_or("")}}},
         {"message", std::move(message)},
         {"oldMsgId", nullptr},
         {"timeBlock", column_int(stmt_, 12)}});
  }
  // The reset lets the next page() run the same statement again.
  sqlite3_reset(stmt_);
  nlohmann::json reply = {
      {"messages", std::move(messages)}, {"hasMore", true}, {"currentPage", case_.page}};
  return reply.dump();
}

// --- File pages ------------------------------------------------------------------------------

RawFilePage::RawFilePage(const std::filesystem::path& db_file, const std::string& login_uid,
                         bool keyword, std::uint32_t page, std::uint32_t page_size)
    : login_uid_(login_uid), keyword_(keyword), page_(page), page_size_(page_size) {
  db_ = open(db_file, SQLITE_OPEN_READONLY);
  std::string sql =
      "SELECT id, uid, nickname, room_id, send_time, message_type, body, message_marks, "
      "create_time, update_time, login_uid, send_status, time_block FROM im_message "
      "WHERE login_uid = ? AND (message_type = ? OR message_type = ?)";
  // Adds eleven JSON paths plus LOWER(body), making twelve LIKE parameters, placed after the login
  // and the two types.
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
  stmt_ = prepare(db_, sql);
}

RawFilePage::~RawFilePage() {
  sqlite3_finalize(stmt_);
  sqlite3_close(db_);
}

std::string RawFilePage::page() {
  // Positional parameters are bound in the order they appear in the SQL: login_uid, the two types,
  // twelve patterns when the keyword is on, then limit and offset. That is 5 parameters without
  // the keyword and 17 with it. Page 2 with a page size of 30 binds an offset of 30.
  int at = 1;
  sqlite3_bind_text(stmt_, at++, login_uid_.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt_, at++, 4);
  sqlite3_bind_int(stmt_, at++, 6);
  if (keyword_)
    for (int i = 0; i < 12; ++i) sqlite3_bind_text(stmt_, at++, "%report%", -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt_, at++, page_size_);
  sqlite3_bind_int64(stmt_, at++, std::int64_t{page_ - 1} * page_size_);
  nlohmann::json files = nlohmann::json::array();
  std::vector<std::string> ids;
  while (sqlite3_step(stmt_) == SQLITE_ROW) {
    // The body is parsed with value() defaults, so missing keys give "" or 0.
    const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 6));
    auto parsed = nlohmann::json::parse(body);
    // Ids are copied into strings because the column text pointers lapse on the next step or
    // reset.
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0)));
    files.push_back({{"id", ids.back()},
                     {"fileName", parsed.value("fileName", "")},
                     {"fileSize", parsed.value("fileSize", 0)},
                     {"uploadTime", sqlite3_column_int64(stmt_, 4)},
                     {"sender",
                      {{"id", reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 1))},
                       {"name", reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 2))}}},
                     {"downloadUrl", parsed.value("url", "")}});
  }
  sqlite3_reset(stmt_);
  if (!ids.empty()) {
    // One (id, login_uid) pair is joined by OR for each row of the page, so 3 ids give 6
    // placeholders, bound in the same order.
    std::string lookup = "SELECT id, login_uid, thumbnail_path FROM im_message WHERE ";
    for (std::size_t i = 0; i < ids.size(); ++i)
      lookup += i ? " OR (id = ? AND login_uid = ?)" : "(id = ? AND login_uid = ?)";
    // This statement is prepared on every call, because its placeholder count depends on how many
    // rows the page returned.
    sqlite3_stmt* thumbs = prepare(db_, lookup);
    int k = 1;
    for (const auto& id : ids) {
      sqlite3_bind_text(thumbs, k++, id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(thumbs, k++, login_uid_.c_str(), -1, SQLITE_STATIC);
    }
    while (sqlite3_step(thumbs) == SQLITE_ROW) {
    }
    sqlite3_finalize(thumbs);
  }
  // Only the file list is returned, under timeGroupedFiles.
  return nlohmann::json{{"timeGroupedFiles", files}}.dump();
}

}  // namespace zephyn::bench
