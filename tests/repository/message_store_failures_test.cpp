// Failures of the message store on a real file: each step reports with its own text, and a
// failing batch leaves what was stored before it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "entity/src/row_reader.h"
#include "migration/src/lib.h"
#include "repository/db_fixture.h"
#include "repository/hidden_messages.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {
namespace {

using configuration::DatabaseConnection;
using configuration::sql_text;

// Makes every DELETE on im_message abort with 'refused'. All the triggers here share the name
// refuse, so each fresh file takes at most one of them.
constexpr const char* kRefuseDelete =
    "CREATE TRIGGER refuse BEFORE DELETE ON im_message BEGIN SELECT RAISE(ABORT, 'refused'); END";
// Refuses the replacement of a stored copy by a fetched row.
constexpr const char* kRefuseReplace =
    "CREATE TRIGGER refuse BEFORE UPDATE OF body ON im_message BEGIN SELECT RAISE(ABORT, "
    "'refused'); END";
// Aborts every insert into im_message, so the save fails at the step that writes the new row.
constexpr const char* kRefuseInsert =
    "CREATE TRIGGER refuse BEFORE INSERT ON im_message BEGIN SELECT RAISE(ABORT, 'refused'); END";
// Fires only when thumbnail_path is set to a non-null value. A row saved without a path passes,
// and a row with a path fails at the later update that writes its path.
constexpr const char* kRefusePath =
    "CREATE TRIGGER refuse BEFORE UPDATE OF thumbnail_path ON im_message "
    "WHEN NEW.thumbnail_path IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END";
// The text a trigger's RAISE(ABORT) comes back as. 1811 is SQLite's extended code
// SQLITE_CONSTRAINT_TRIGGER, whose primary code is 19.
constexpr const char* kRefused =
    "Execution Error: error returned from database: (code: 1811) refused";

// Builds a file message (type 4) in room r for login u1. thumbnail_path stays empty unless a path
// is given, so the path step is skipped.
MessageRow row(std::string id, std::int64_t send_time,
               std::optional<std::string> path = std::nullopt) {
  MessageRow r;
  r.model.id = std::move(id);
  r.model.uid = "sender";
  r.model.room_id = "r";
  r.model.send_time = send_time;
  r.model.body = R"({"fileName":"a.txt"})";
  r.model.message_type = 4;
  r.model.login_uid = "u1";
  r.model.send_status = "success";
  r.thumbnail_path = std::move(path);
  return r;
}

// A stored row, written with plain SQL so that its columns can hold what the entity refuses.
std::string stored_row(const std::string& id, const std::string& send_time, const std::string& body,
                       const std::string& path = "NULL") {
  // The values are pasted in unquoted, so callers pass SQL literals. "'late'" stores TEXT in
  // send_time, "x'00'" stores a BLOB body and "NULL" leaves the path empty: columns the entity
  // reader cannot decode.
  return "INSERT INTO im_message (id, uid, room_id, send_time, message_type, body, login_uid, "
         "send_status, "
         "thumbnail_path) VALUES ('" +
         id + "', 'sender', 'r', " + send_time + ", 4, " + body + ", 'u1', 'success', " + path +
         ")";
}

// Flattens a result to "ok" or its error text, so each case compares one string. The template
// covers results that carry a value.
std::string error_text(const AppResult<void>& r) { return r ? "ok" : r.error().text(); }
template <class T>
std::string error_text(const AppResult<T>& r) {
  return r ? "ok" : r.error().text();
}

// One failure: setup statements run on a fresh migrated file, then run's text must equal expected
// exactly.
struct Case {
  const char* name;
  std::vector<std::string> setup;
  std::function<std::string(const DatabaseConnection&)> run;
  std::string expected;
};

class MessageStoreFailureTest : public ::testing::Test {
 protected:
  // A migrated file with its side tables, set up by `sql`.
  DatabaseConnection fresh(const std::vector<std::string>& sql) {
    // ++files gives each call its own file (db1.sqlite, db2.sqlite, …), so the cases of one test
    // share no rows and no trigger named refuse.
    auto db = testing::open_db(dir.path() / ("db" + std::to_string(++files) + ".sqlite"));
    EXPECT_TRUE(migration::apply_pending_migrations(db).ok());
    // The side tables are made up front so that setup SQL can write into im_room_clear_record.
    EXPECT_TRUE(ensure_deleted_message_table(db).ok());
    EXPECT_TRUE(ensure_room_clear_record_table(db).ok());
    // A failing setup statement is reported along with its text.
    for (const auto& s : sql) EXPECT_TRUE(db.execute(s).ok()) << s;
    return db;
  }

  std::vector<std::string> stored_ids(const DatabaseConnection& db) {
    // Ordered by id so the result can be compared with a literal vector.
    auto rows = db.query_all("SELECT id FROM im_message ORDER BY id");
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(*entity::read_column<std::string>(r, "id"));
    }
    return out;
  }

  testing::TempDir dir;
  int files = 0;
};

TEST_F(MessageStoreFailureTest, EachStepOfASaveReportsWithItsOwnText) {
  // cleared_at holds the TEXT 'soon' where an i64 is read. The hidden check that reads the clear
  // record therefore fails before anything is written.
  const std::string bad_clear = "INSERT INTO im_room_clear_record VALUES ('r', 'u1', 'soon', NULL)";
  auto save_one = [](const DatabaseConnection& db) {
    // Id 9 at send_time 2,000,000. The "stored copy" cases put a row with id 9 in its way.
    return error_text(save_message(row("9", 2'000'000), db));
  };
  auto save_with_path = [](const DatabaseConnection& db) {
    return error_text(save_message(row("9", 2'000'000, "/t/9.png"), db));
  };
  const Case cases[] = {
      {"hidden test",
       {bad_clear},
       save_one,
       "Database error: Query Error: error occurred while decoding column \"cleared_at\": "
       "mismatched types; "
       "stored SQL type `TEXT` is not compatible with the field type `i64`"},
      {"stored copy unreadable",
       {stored_row("9", "'late'", "'{}'")},
       save_one,
       "Failed to find message: Query Error: error occurred while decoding column \"send_time\": "
       "mismatched "
       "types; stored SQL type `TEXT` is not compatible with the field type `i64`"},
      {"stored copy cannot be deleted",
       {stored_row("9", "1", "'{}'"), kRefuseDelete},
       save_one,
       std::string("Failed to delete existing message: ") + kRefused},
      {"previous message unreadable",
       {stored_row("1", "1000", "x'00'")},
       save_one,
       "Failed to find last message: Query Error: error occurred while decoding column \"body\": "
       "mismatched "
       "types; stored SQL type `BLOB` is not compatible with the field type `String`"},
      {"insert refused", {kRefuseInsert}, save_one, std::string("Database error: ") + kRefused},
      {"thumbnail path refused",
       {kRefusePath},
       save_with_path,
       std::string("Database error: ") + kRefused},
      {"time block of its own",
       {stored_row("1", "1000", "x'00'")},
       [](const DatabaseConnection& db) {
         // check_time_block fails alone on the same unreadable previous body, with the same text
         // as the save's "previous message unreadable" case.
         return error_text(check_time_block(db, "r", "9", "u1", 2'000'000));
       },
       "Failed to find last message: Query Error: error occurred while decoding column \"body\": "
       "mismatched "
       "types; stored SQL type `BLOB` is not compatible with the field type `String`"},
  };
  // SCOPED_TRACE labels any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = fresh(c.setup);
    EXPECT_EQ(c.run(db), c.expected);
  }
}

TEST_F(MessageStoreFailureTest, FailingBatchStepsLeaveTheStoredRowsAsTheyWere) {
  auto save_batch = [](const DatabaseConnection& db) {
    // Row 1 replaces the stored copy and carries a new path. Row 2 is new and has none.
    return error_text(save_fetched_messages({row("1", 10, "/t/new.png"), row("2", 20)}, db));
  };
  // The stored copy whose body "{}" and path "/t/old.png" must survive every failing batch.
  const std::string stored_one = stored_row("1", "10", "'{}'", "'/t/old.png'");
  const Case cases[] = {
      {"hidden test",
       {stored_one, "INSERT INTO im_room_clear_record VALUES ('r', 'u1', 'soon', NULL)"},
       save_batch,
       "Database error: Query Error: error occurred while decoding column \"cleared_at\": "
       "mismatched types; "
       "stored SQL type `TEXT` is not compatible with the field type `i64`"},
      {"replacement of the stored copies",
       {stored_one, kRefuseReplace},
       save_batch,
       std::string("Failed to delete existing messages: ") + kRefused},
      {"thumbnail path after the insert",
       {stored_one, kRefusePath},
       save_batch,
       std::string("Database error: ") + kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = fresh(c.setup);
    EXPECT_EQ(c.run(db), c.expected);
    // Nothing of the batch stayed: the stored copy keeps its body and its path.
    EXPECT_EQ(stored_ids(db), std::vector<std::string>{"1"});
    auto kept = db.query_one("SELECT body, thumbnail_path FROM im_message WHERE id = '1'");
    ASSERT_TRUE(kept.ok() && kept->has_value());
    EXPECT_EQ(*entity::read_column<std::string>(**kept, "body"), "{}");
    EXPECT_EQ(*entity::read_column<std::string>(**kept, "thumbnail_path"), "/t/old.png");
  }
}

TEST_F(MessageStoreFailureTest, FailuresKeepSQLitesResultCode) {
  // Callers decide on the code (a busy file is retried, a refusal is not), so it must survive
  // the messages each step wraps the database error in.
  struct CodeCase {
    const char* name;
    std::vector<std::string> setup;
    std::string text_start;
    // Empty when the failure is a decoding error rather than a code returned by SQLite.
    std::optional<int> code;
  };
  const CodeCase cases[] = {
      {"lookup of the stored copy",
       {"ALTER TABLE im_message RENAME COLUMN body TO old_body"},
       "Failed to find message: Query Error: error returned from database: (code: 1) ",
       1},
      {"delete of the stored copy",
       {stored_row("9", "1", "'{}'"), kRefuseDelete},
       "Failed to delete existing message: ",
       1811},
      {"insert", {kRefuseInsert}, "Database error: ", 1811},
      {"decoding of the stored copy",
       {stored_row("9", "'late'", "'{}'")},
       "Failed to find message: Query Error: error occurred while decoding",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = fresh(c.setup);
    auto saved = save_message(row("9", 2'000'000), db);
    ASSERT_FALSE(saved.ok());
    // rfind at position 0 returns 0 only when the text starts with text_start.
    EXPECT_EQ(saved.error().text().rfind(c.text_start, 0), 0u) << saved.error().text();
    EXPECT_EQ(saved.error().db_code(), c.code);
  }
  auto db = fresh({stored_row("1", "10", "'{}'"), kRefuseReplace});
  // The trigger refuses the replacement. db_primary_code drops the extended part: 1811 & 0xFF =
  // 19.
  auto batch = save_fetched_messages({row("1", 10), row("2", 20)}, db);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().db_primary_code(), 19);  // SQLITE_CONSTRAINT
}

TEST_F(MessageStoreFailureTest, SearchAndLookupsReportTheirFailures) {
  // Row 1 has a BLOB body and row 2 a TEXT send_time, both in room r for u1. The search over type
  // 4 and the newest time of room r each hit an undecodable row.
  auto db =
      fresh({stored_row("1", "10", "x'00'", "'/t/1.png'"), stored_row("2", "'late'", "'{}'")});
  auto search = search_file_messages(db, "u1", std::nullopt, std::vector<std::uint8_t>{4},
                                     std::nullopt, 1, 20);
  ASSERT_FALSE(search.ok());
  // Only the search's own prefix and the start of the decoding text are fixed, since which column
  // fails first is left open.
  EXPECT_EQ(search.error().text().rfind(
                "查询文件消息失败: Query Error: error occurred while decoding column ", 0),
            0u)
      << search.error().text();

  auto newest = newest_send_time(db, "r", "u1");
  ASSERT_FALSE(newest.ok());
  // newest_send_time returns the query error without a step prefix.
  EXPECT_EQ(newest.error().text,
            "Query Error: error occurred while decoding column \"send_time\": mismatched types; "
            "stored SQL type "
            "`TEXT` is not compatible with the field type `i64`");
}

}  // namespace
}  // namespace zephyn::repository
