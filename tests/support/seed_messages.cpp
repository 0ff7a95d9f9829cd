/*
 * Writes test messages straight into a database file with SQLite. seed_messages opens an existing
 * file read-write without creating it, inserts every row through one prepared statement inside a
 * single transaction, and throws on the first failure; closing without the commit discards the
 * rows already inserted. generated_file_messages builds rows of a fixed pattern for seed_messages
 * to insert.
 */
#include "support/seed_messages.h"

#include <sqlite3.h>

#include <stdexcept>

namespace zephyn::testing {

namespace {

// SQLITE_DONE and SQLITE_ROW count as success, so one check serves exec, prepare and step; the
// text is the connection's latest error.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// std::nullopt becomes SQL NULL; SQLITE_TRANSIENT makes SQLite take its own copy of the text.
void bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) {
    sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(s, i);
  }
}

}  // namespace

void seed_messages(const std::filesystem::path& db_file, const std::string& login_uid,
                   const std::vector<SeedMessage>& rows) {
  sqlite3* db = nullptr;
  // A failed open may still hand back a handle carrying the error, which has to be closed; a null
  // handle means none could be allocated.
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("open " + db_file.string() + ": " + msg);
  }
  // Waits up to ten seconds for a lock held by another connection, such as the program under test,
  // instead of failing at once with busy.
  sqlite3_busy_timeout(db, 10'000);
  sqlite3_stmt* stmt = nullptr;
  try {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO im_message (id, uid, nickname, room_id, send_time, "
                             "message_type, body, login_uid, send_status, thumbnail_path) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'success', ?)",
                             -1, &stmt, nullptr),
          db, "prepare");
    for (const auto& r : rows) {
      // Reset lets the one statement run again per row; bindings survive a reset, which is why
      // every column, nulls included, is bound again on each pass.
      sqlite3_reset(stmt);
      sqlite3_bind_text(stmt, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, r.uid.data(), static_cast<int>(r.uid.size()), SQLITE_TRANSIENT);
      bind_text(stmt, 3, r.nickname);
      sqlite3_bind_text(stmt, 4, r.room_id.data(), static_cast<int>(r.room_id.size()),
                        SQLITE_TRANSIENT);
      if (r.send_time) {
        sqlite3_bind_int64(stmt, 5, *r.send_time);
      } else {
        sqlite3_bind_null(stmt, 5);
      }
      if (r.message_type) {
        sqlite3_bind_int(stmt, 6, *r.message_type);
      } else {
        sqlite3_bind_null(stmt, 6);
      }
      bind_text(stmt, 7, r.body);
      sqlite3_bind_text(stmt, 8, login_uid.data(), static_cast<int>(login_uid.size()),
                        SQLITE_TRANSIENT);
      bind_text(stmt, 9, r.thumbnail_path);
      check(sqlite3_step(stmt), db, "insert");
    }
    // Finalized and nulled before COMMIT so a failing commit does not finalize it a second time in
    // the catch; finalizing null does nothing.
    sqlite3_finalize(stmt);
    stmt = nullptr;
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  } catch (...) {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

std::vector<SeedMessage> generated_file_messages(std::size_t n, std::size_t rooms,
                                                 std::int64_t first_send_time) {
  std::vector<SeedMessage> out;
  out.reserve(n);
  // For i = 23 and rooms = 5: "file-23.bin", sender "sender-2", "room-3", send_time
  // first_send_time + 23000, fileSize 1023. Senders cycle through seven, and rooms = 0 counts as
  // one room.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name =
        i % 10 == 0 ? "report-" + std::to_string(i) + ".pdf" : "file-" + std::to_string(i) + ".bin";
    SeedMessage m;
    m.id = "f" + std::to_string(i);
    m.uid = "sender-" + std::to_string(i % 7);
    m.nickname = "Sender " + std::to_string(i % 7);
    m.room_id = "room-" + std::to_string(i % (rooms == 0 ? 1 : rooms));
    m.send_time = first_send_time + static_cast<std::int64_t>(i) * 1000;
    m.message_type = 4;
    m.body = R"({"fileName":")" + name + R"(","fileSize":)" + std::to_string(1000 + i) +
             R"(,"url":"https://files.example/)" + name + R"("})";
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zephyn::testing
