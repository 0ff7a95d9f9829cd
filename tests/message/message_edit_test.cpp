// Recall, deletion and marks on a real database file: what each command changes, what it
// leaves alone, and that a failure half way changes nothing.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "command/message_edit_command.h"
#include "command/message_mark_command.h"
#include "entity/src/row_reader.h"
#include "message/signed_in_app.h"
#include "migration/src/lib.h"
#include "repository/database_switch.h"
#include "repository/hidden_messages.h"
#include "repository/im_message_repository.h"
#include "support/async_test.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using configuration::sql_text;
using nlohmann::json;

// Fixture whose helpers write rows with raw SQL and read them back as flat strings, so each test
// can compare whole rows before and after a command. Every command receives `clock_`, so each
// stored time is a known value.
class MessageEditTest : public testing::SignedInApp {
 protected:
  // ASSERT inside a void helper returns only from this helper, not from the test, and prints the
  // failing statement.
  void exec(const std::string& sql) { ASSERT_TRUE(db().execute(sql).ok()) << sql; }

  // A row with every column set, for `login_uid`.
  void store(const std::string& id, const std::string& login_uid, const std::string& room = "r",
             const std::string& marks = "NULL") {
    // `marks` is spliced in as raw SQL, so callers pass a quoted literal such as "'{}'" or the
    // word NULL. The other columns are fixed (send_time 5, create_time 10, update_time 11,
    // time_block 1), and the path follows the id, e.g. "m1" gives "/t/m1.png".
    exec(
        "INSERT INTO im_message (id, uid, nickname, room_id, send_time, message_type, body, "
        "message_marks, create_time, update_time, login_uid, send_status, time_block, "
        "thumbnail_path) VALUES ('" +
        id + "', 'sender', 'Nick', '" + room + "', 5, 1, '{\"content\":\"hi\"}', " + marks +
        ", 10, 11, '" + login_uid + "', 'success', 1, '/t/" + id + ".png')");
  }

  // Every column of a stored row, '|'-separated; "-" when there is no such row.
  std::string row(const std::string& id, const std::string& login_uid = "me") {
    // IFNULL matters because in SQLite a NULL operand makes the whole || chain NULL. For
    // store("m1", "me") this reads
    // "sender|Nick|r|5|1|{"content":"hi"}|NULL|10|11|success|1|/t/m1.png".
    auto r = db().query_one(
        "SELECT uid || '|' || IFNULL(nickname, 'NULL') || '|' || room_id || '|' || "
        "IFNULL(send_time, 'NULL') || '|' || IFNULL(message_type, 'NULL') || '|' || "
        "IFNULL(body, 'NULL') || '|' || IFNULL(message_marks, 'NULL') || '|' || "
        "IFNULL(create_time, 'NULL') || '|' || IFNULL(update_time, 'NULL') || '|' || send_status "
        "|| '|' || IFNULL(time_block, 'NULL') || '|' || IFNULL(thumbnail_path, 'NULL') AS v "
        "FROM im_message WHERE id = ? AND login_uid = ?",
        {sql_text(id), sql_text(login_uid)});
    EXPECT_TRUE(r.ok());
    // A failed query and an absent row both give "-"; the failed query also fails the expectation
    // above.
    if (!r.ok() || !*r) return "-";
    return *entity::read_column<std::string>(**r, "v");
  }

  // Rows of a side table as "a|b|c" lines, in key order; the table is created when missing.
  std::vector<std::string> tombstones() {
    // Ensuring the table first lets a test read tombstones before any deletion has created the
    // table. Ordering by id, then login_uid, keeps comparisons stable.
    EXPECT_TRUE(repository::ensure_deleted_message_table(db()).ok());
    return lines(
        "SELECT id || '|' || room_id || '|' || login_uid || '|' || deleted_at AS v "
        "FROM im_deleted_message ORDER BY id, login_uid");
  }
  std::vector<std::string> clear_points() {
    // Same reason as for tombstones: the table may not exist yet. Rows are ordered by room_id, so
    // index positions are predictable.
    EXPECT_TRUE(repository::ensure_room_clear_record_table(db()).ok());
    return lines(
        "SELECT room_id || '|' || login_uid || '|' || cleared_at || '|' || "
        "IFNULL(last_cleared_msg_id, 'NULL') AS v FROM im_room_clear_record ORDER BY room_id");
  }
  std::vector<std::string> clear_point_of(const std::string& room) {
    // Unlike clear_points, this does not create the table; its one caller reads it only after
    // delete_room has run.
    return lines(
        "SELECT login_uid || '|' || cleared_at || '|' || IFNULL(last_cleared_msg_id, 'NULL') AS v "
        "FROM im_room_clear_record WHERE room_id = '" +
        room + "'");
  }
  // The query must name its single text column `v`. On a query failure it returns an empty list
  // after failing the expectation.
  std::vector<std::string> lines(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db().query_all(sql);
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(*entity::read_column<std::string>(r, "v"));
    }
    return out;
  }

  std::string reply(const CommandResult& r) {
    // A success is the result's JSON text, e.g. "null" or a count such as "2". A failure gets the
    // 7-character "error: " prefix, which tests remove with substr(7) to match log lines.
    return r.ok() ? shell::write_json(*r) : "error: " + r.error();
  }
  std::string recall(const std::string& id, std::uint8_t type, const std::string& body) {
    return reply(run(run_update_message_recall_status(data_, id, type, body, clock_)));
  }
  std::string delete_message(const std::string& id, std::optional<std::string> room) {
    return reply(run(run_delete_message(data_, id, std::move(room), clock_)));
  }
  std::string delete_room(const std::string& room) {
    return reply(run(run_delete_room_messages(data_, room, clock_)));
  }

  // Milliseconds; this value shows up as update_time, deleted_at and cleared_at. advance() moves
  // it forward, e.g. by 5 to 1700000000005.
  ManualClock clock_{1'700'000'000'000};
};

// --- Recall ----------------------------------------------------------------------------

TEST_F(MessageEditTest, RecallRewritesTypeBodyAndUpdateTimeOfTheUsersCopyOnly) {
  // m1 exists for both users and m2 only for "other", so a recall by "me" of m2 must find nothing.
  store("m1", "me", "r", "'{\"1\":{\"count\":2,\"userMarked\":true}}'");
  store("m1", "other");
  store("m2", "other");
  // The columns before message_type that a recall must leave as stored.
  const std::string kept = "sender|Nick|r|5|";
  const std::string marks = R"({"1":{"count":2,"userMarked":true}})";
  // Taken before any recall, so the checks at the end show that the other user's copies never
  // changed.
  const std::string others = row("m1", "other");
  const std::string others_m2 = row("m2", "other");

  struct Case {
    const char* id;
    std::uint8_t type;
    const char* body;
    std::string reply;
    std::string row_after;  // of (id, "me")
  } cases[] = {
      // Any text is stored as given, JSON or not.
      {"m1", 2, "hello", "null",
       kept + "2|hello|" + marks + "|10|1700000000000|success|1|/t/m1.png"},
      {"m1", 255, R"({"content":"recalled"})", "null",
       kept + R"(255|{"content":"recalled"}|)" + marks + "|10|1700000000000|success|1|/t/m1.png"},
      {"missing", 2, "x", "error: Message not found", "-"},
      {"m2", 2, "x", "error: Message not found", "-"},  // only another user's copy
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recall(c.id, c.type, c.body), c.reply) << c.id;
    EXPECT_EQ(row(c.id), c.row_after) << c.id;
  }
  EXPECT_EQ(row("m1", "other"), others);
  EXPECT_EQ(row("m2", "other"), others_m2);
}

TEST_F(MessageEditTest, RecallFailuresNameTheirStepAndChangeNothing) {
  store("m1", "me");
  const std::string before = row("m1");
  // The trigger aborts every UPDATE on im_message, so the lookup succeeds and the write fails.
  exec(
      "CREATE TRIGGER refuse_recall BEFORE UPDATE ON im_message "
      "BEGIN SELECT RAISE(ABORT, 'recall refused'); END");
  testing::LogCapture logs;
  const std::string r = recall("m1", 2, "x");
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(r.rfind("error: Failed to update message recall status: ", 0), 0u) << r;
  EXPECT_NE(r.find("recall refused"), std::string::npos) << r;
  EXPECT_EQ(row("m1"), before);
  // The logged text after its prefix must equal the reply's error text without "error: ", and it
  // must appear exactly once.
  EXPECT_EQ(logs.count(logging::Level::Error,
                       "❌ [RECALL] Failed to update message recall status: " + r.substr(7)),
            1u);

  // With the table renamed, the lookup step itself fails, so the error names that earlier step
  // instead.
  exec("ALTER TABLE im_message RENAME TO gone");
  const std::string lookup = recall("m1", 2, "x");
  EXPECT_EQ(lookup.rfind("error: Failed to find message: ", 0), 0u) << lookup;
}

// --- Deletion --------------------------------------------------------------------------

TEST_F(MessageEditTest, DeleteMessageRemovesTheUsersCopyAndLeavesATombstone) {
  store("m1", "me", "r");
  store("m1", "other", "r");

  // The tombstone gets room "r" from the stored copy. The "other" copy of m1 is left in place.
  EXPECT_EQ(delete_message("m1", std::nullopt), "null");  // room taken from the stored copy
  EXPECT_EQ(row("m1"), "-");
  EXPECT_NE(row("m1", "other"), "-");
  // Not stored, room given: recorded all the same, so the message is refused when it arrives.
  EXPECT_EQ(delete_message("x", std::string("r2")), "null");
  // Not stored and no room: nothing to go on.
  EXPECT_EQ(delete_message("y", std::nullopt), "error: 消息不存在或房间信息缺失");
  // Tombstone format is id|room|login_uid|deleted_at. "y" is absent because its deletion failed.
  EXPECT_EQ(tombstones(),
            (std::vector<std::string>{"m1|r|me|1700000000000", "x|r2|me|1700000000000"}));

  // Twice: one row, with the room and time of the second deletion.
  clock_.advance(std::chrono::milliseconds(5));
  // Deleting m1 again with room r9 replaces its tombstone rather than adding one, so the list
  // stays at two.
  EXPECT_EQ(delete_message("m1", std::string("r9")), "null");
  EXPECT_EQ(tombstones(),
            (std::vector<std::string>{"m1|r9|me|1700000000005", "x|r2|me|1700000000000"}));
}

TEST_F(MessageEditTest, DeleteRoomRecordsTheHighestIdAsANumber) {
  struct Case {
    const char* room;
    std::vector<const char*> ids;
    const char* reply;
    const char* last_id;
  } cases[] = {
      {"numeric", {"9", "10"}, "2", "10"},  // not the text maximum "9"
      {"text", {"a", "b"}, "2", "0"},       // SQLite casts text ids to 0
      {"empty", {}, "0", "NULL"},
  };
  for (const auto& c : cases) {
    // Each case uses its own room, so the cases share one database without affecting each other.
    // Every room also gets one "other" row that must survive.
    for (const char* id : c.ids) store(id, "me", c.room);
    store(std::string("kept-") + c.room, "other", c.room);
    EXPECT_EQ(delete_room(c.room), c.reply) << c.room;
    EXPECT_EQ(count(std::string("room_id = '") + c.room + "' AND login_uid = 'me'"), 0) << c.room;
    EXPECT_EQ(count(std::string("room_id = '") + c.room + "' AND login_uid = 'other'"), 1)
        << c.room;
    const std::vector<std::string> expected{std::string("me|1700000000000|") + c.last_id};
    EXPECT_EQ(clear_point_of(c.room), expected) << c.room;
  }

  // Clearing again replaces time and id, also with NULL.
  clock_.advance(std::chrono::milliseconds(1));
  // "numeric" now holds no rows of "me", so the reply is "0" and the stored id becomes NULL.
  // Sorted by room_id, the rooms are empty, numeric, text, so numeric is at index 1.
  EXPECT_EQ(delete_room("numeric"), "0");
  EXPECT_EQ(clear_points()[1], "numeric|me|1700000000001|NULL");
}

TEST_F(MessageEditTest, AFailingRecordDeletesNothing) {
  store("m1", "me", "r");
  store("m2", "me", "r2");
  // The side tables must exist before a trigger can be created on them.
  ASSERT_TRUE(repository::ensure_deleted_message_table(db()).ok());
  ASSERT_TRUE(repository::ensure_room_clear_record_table(db()).ok());
  // Both triggers abort every insert into the side tables, so each deletion fails at its record
  // step.
  exec(
      "CREATE TRIGGER refuse_tombstone BEFORE INSERT ON im_deleted_message "
      "BEGIN SELECT RAISE(ABORT, 'no tombstones'); END");
  exec(
      "CREATE TRIGGER refuse_clear BEFORE INSERT ON im_room_clear_record "
      "BEGIN SELECT RAISE(ABORT, 'no clear points'); END");

  testing::LogCapture logs;
  const std::string one = delete_message("m1", std::nullopt);
  EXPECT_EQ(one.rfind("error: Database error: ", 0), 0u) << one;
  EXPECT_NE(one.find("no tombstones"), std::string::npos) << one;
  // The message row is still there: the failed record undid the removal with it.
  EXPECT_NE(row("m1"), "-");
  EXPECT_EQ(logs.count(logging::Level::Error,
                       "Failed to record deletion for message m1 in room r: " + one.substr(7)),
            1u);

  const std::string room = delete_room("r2");
  EXPECT_EQ(room.rfind("error: Database error: ", 0), 0u) << room;
  EXPECT_NE(room.find("no clear points"), std::string::npos) << room;
  EXPECT_NE(row("m2"), "-");
  EXPECT_EQ(logs.count(logging::Level::Error,
                       "Failed to record room clear for room r2 (user me): " + room.substr(7)),
            1u);
  EXPECT_TRUE(tombstones().empty());
  EXPECT_TRUE(clear_points().empty());
}

TEST_F(MessageEditTest, DeletedMessagesAreNotStoredAgain) {
  store("5", "me", "r");
  store("6", "me", "gone-room");
  ASSERT_EQ(delete_message("5", std::nullopt), "null");
  // "1" is the number of rows removed. The clearing is recorded at 1700000000000 with last id 6.
  ASSERT_EQ(delete_room("gone-room"), "1");

  // Builds the smallest row for "me" that the save functions accept.
  auto message = [](const std::string& id, const std::string& room, std::int64_t send_time) {
    repository::MessageRow r;
    r.model.id = id;
    r.model.uid = "sender";
    r.model.room_id = room;
    r.model.send_time = send_time;
    r.model.login_uid = "me";
    r.model.send_status = "success";
    return r;
  };
  // Sent up to the clearing: refused; sent after it: stored.
  ASSERT_TRUE(repository::save_message(message("5", "r", 1), db()).ok());
  // "6" is sent before the clearing, "4" exactly at it and "7" one millisecond after. Only "7" may
  // be stored.
  ASSERT_TRUE(repository::save_fetched_messages(
                  {message("5", "r", 2), message("6", "gone-room", 1'699'999'999'999),
                   message("4", "gone-room", 1'700'000'000'000),
                   message("7", "gone-room", 1'700'000'000'001)},
                  db())
                  .ok());
  EXPECT_EQ(count("id IN ('4', '5', '6')"), 0);
  EXPECT_EQ(count("id = '7'"), 1);  // newer than the clearing
}

TEST_F(MessageEditTest, SideTablesAreCreatedInTheDatabaseSwitchedTo) {
  // Creates both side tables in the first user's database before the switch.
  ASSERT_EQ(delete_message("m1", std::string("r")), "null");
  ASSERT_EQ(delete_room("r"), "0");

  repository::SwitchEnvironment env;
  env.load_settings = [] { return AppResult<void>{}; };
  // Opens the new user's file under dir_ and runs its migrations. A migration failure is ignored
  // here.
  env.connect = [dir = dir_](const std::string& uid) {
    auto conn = configuration::connect_database(dir, uid);
    if (conn) (void)migration::apply_pending_migrations(*conn);
    return conn;
  };
  ASSERT_TRUE(run(repository::switch_to_user_database(*data_.db, "me2", false, env)).ok());
  // Counts the side tables in the current database; after the switch, db() refers to the new
  // database. The 0 below shows the migrations do not create them.
  auto tables = [&] {
    auto r = db().query_one(
        "SELECT COUNT(*) AS n FROM sqlite_master WHERE name IN ('im_deleted_message', "
        "'im_room_clear_record')");
    return *entity::read_column<std::int64_t>(**r, "n");
  };
  ASSERT_EQ(tables(), 0);

  // Deleting again creates the tables in the new database, which is why each holds only one row.
  EXPECT_EQ(delete_message("m1", std::string("r")), "null");
  EXPECT_EQ(delete_room("r"), "0");
  EXPECT_EQ(tables(), 2);
  EXPECT_EQ(tombstones().size(), 1u);
  EXPECT_EQ(clear_points().size(), 1u);
}

// --- Marks -----------------------------------------------------------------------------

class MessageMarkTest : public MessageEditTest {
 protected:
  // act defaults to 1. The request fields are msg_id, type, act, uid, count, in that order.
  std::string mark(const std::string& msg_id, std::int32_t type, const std::string& uid,
                   std::uint32_t count, std::uint8_t act = 1) {
    return reply(run(
        run_save_message_mark(data_, model::ChatMessageMarkReq{msg_id, type, act, uid, count})));
  }
  std::optional<json> marks_of(const std::string& id, const std::string& login_uid) {
    auto r = db().query_one("SELECT message_marks FROM im_message WHERE id = ? AND login_uid = ?",
                            {sql_text(id), sql_text(login_uid)});
    // The marks column is read raw: NULL gives nullopt, and any other text is parsed as JSON.
    auto text = *entity::read_column<std::optional<std::string>>(**r, "message_marks");
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
};

// Each case uses a fresh id (m1..m4) with copies for "me" and "other" holding the same stored
// marks. The mark is made by "me", so userMarked is true only in me's copy. The key is the type as
// decimal text, e.g. -1 gives "-1". count replaces the key's entry; other keys are kept in both
// copies.
TEST_F(MessageMarkTest, MarkSetsOneEntryInEveryCopy) {
  struct Case {
    const char* name;
    const char* stored;  // SQL value of message_marks
    std::int32_t type;
    std::uint32_t count;
    json mine;    // marks of "me"'s copy afterwards (marked by "me")
    json others;  // marks of "other"'s copy afterwards
  } cases[] = {
      {"no marks yet", "NULL", 1, 3, json::parse(R"({"1":{"count":3,"userMarked":true}})"),
       json::parse(R"({"1":{"count":3,"userMarked":false}})")},
      {"empty map", "'{}'", 5, 1, json::parse(R"({"5":{"count":1,"userMarked":true}})"),
       json::parse(R"({"5":{"count":1,"userMarked":false}})")},
      {"existing key replaced, others kept",
       R"('{"1":{"count":9,"userMarked":false},"2":{"count":4,"userMarked":true}}')", 1, 0,
       json::parse(R"({"1":{"count":0,"userMarked":true},"2":{"count":4,"userMarked":true}})"),
       json::parse(R"({"1":{"count":0,"userMarked":false},"2":{"count":4,"userMarked":true}})")},
      {"negative type", "'{}'", -1, 2, json::parse(R"({"-1":{"count":2,"userMarked":true}})"),
       json::parse(R"({"-1":{"count":2,"userMarked":false}})")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(++n);
    store(id, "me", "r", c.stored);
    store(id, "other", "r", c.stored);
    const std::string before = row(id);
    EXPECT_EQ(mark(id, c.type, "me", c.count), "null") << c.name;
    EXPECT_EQ(marks_of(id, "me"), c.mine) << c.name;
    EXPECT_EQ(marks_of(id, "other"), c.others) << c.name;
    // Only the marks changed: update_time included.
    const std::string after = row(id);
    // Together the two slices leave out only body and marks. The second one starts at create_time
    // 10 and includes update_time 11, which shows the mark did not touch it.
    EXPECT_EQ(after.substr(0, after.find("|{\"content")),
              before.substr(0, before.find("|{\"content")));
    EXPECT_EQ(after.substr(after.find("|10|")), before.substr(before.find("|10|")));
  }
  // Unknown message: nothing to do.
  EXPECT_EQ(mark("missing", 1, "me", 1), "null");
}

TEST_F(MessageMarkTest, ActTypeHasNoEffectAndTheArrayFormReadsInDeclaredOrder) {
  store("a", "me");
  store("b", "me");
  // act 0 and act 200 must leave identical marks.
  EXPECT_EQ(mark("a", 3, "me", 7, 0), "null");
  EXPECT_EQ(mark("b", 3, "me", 7, 200), "null");
  EXPECT_EQ(marks_of("a", "me"), marks_of("b", "me"));

  // The array form is read by position. uid "other" marks a copy held only by "me", so me's entry
  // under "-4" has count 9 and userMarked false.
  auto req = zephyn::json::decode<model::ChatMessageMarkReq>(R"(["a", -4, 2, "other", 9])");
  ASSERT_TRUE(req.ok()) << req.error();
  EXPECT_EQ(reply(run(run_save_message_mark(data_, *req))), "null");
  EXPECT_EQ((*marks_of("a", "me"))["-4"], json::parse(R"({"count":9,"userMarked":false})"));
}

TEST_F(MessageMarkTest, AnUnreadableMapInAnyCopyChangesNoCopy) {
  store("m", "a-user", "r", "'{}'");
  // An array is not a marks map. The other copies hold "{}" and must stay "{}", even the copy of
  // the marking user.
  store("m", "b-user", "r", "'[1]'");
  store("m", "c-user", "r", "'{}'");
  testing::LogCapture logs;
  const std::string r = mark("m", 1, "a-user", 1);
  EXPECT_EQ(r.rfind("error: Failed to parse message marks: ", 0), 0u) << r;
  EXPECT_EQ(logs.count(logging::Level::Error, "Failed to save message mark: " + r.substr(7)), 1u);
  EXPECT_EQ(marks_of("m", "a-user"), json::object());
  EXPECT_EQ(marks_of("m", "c-user"), json::object());
}

TEST_F(MessageMarkTest, ConcurrentMarksOfOneMessageAreAllKept) {
  store("m", "me");
  store("m", "other");
  constexpr int kMarks = 8;
  std::vector<std::future<CommandResult>> running;
  // Eight marks with types 0..7 run concurrently on the executor. If one update overwrote another,
  // a copy would hold fewer than eight keys.
  for (int i = 0; i < kMarks; ++i) {
    running.push_back(testing::start_on(
        runtime_.executor(),
        run_save_message_mark(
            data_, model::ChatMessageMarkReq{"m", i, 1, "me", static_cast<std::uint32_t>(i)})));
  }
  for (auto& f : running) EXPECT_EQ(reply(f.get()), "null");
  for (const char* owner : {"me", "other"}) {
    auto marks = marks_of("m", owner);
    ASSERT_TRUE(marks);
    EXPECT_EQ(marks->size(), static_cast<std::size_t>(kMarks)) << marks->dump();
  }
}

}  // namespace
}  // namespace zephyn::command
