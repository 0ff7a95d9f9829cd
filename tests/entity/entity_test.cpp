/*
 * Checks the entity layer against a migrated SQLite file. It covers how rows are read back into
 * models, and the exact error text when a column cannot be decoded. It also covers the SQL text
 * that the select, insert, update and delete builders write, the slot states of active models, and
 * the JSON and debug forms of models. Tests on the EntityTest fixture each get a fresh database in
 * a temporary folder, with every pending migration applied before the test body runs. The
 * statement, active-model and JSON tests use no database.
 */
#include <gtest/gtest.h>

#include "entity/src/im_contact.h"
#include "entity/src/im_message.h"
#include "entity/src/im_room_member.h"
#include "entity/src/im_user.h"
#include "migration/src/lib.h"
#include "repository/db_fixture.h"

namespace zephyn::entity {
namespace {

using configuration::DatabaseConnection;
using configuration::sql_text;

class EntityTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps GoogleTest from running the test body, so a failed migration
  // is reported once rather than as a run of missing-table errors.
  void SetUp() override { ASSERT_TRUE(migration::apply_pending_migrations(db).ok()); }

  // The ASSERT inside this void helper returns only from exec, so the caller goes on after a
  // failed statement. The test is already marked failed, though, and the database's error text is
  // printed.
  void exec(const std::string& sql) {
    auto r = db.execute(sql);
    ASSERT_TRUE(r.ok()) << r.error().text;
  }

  // Members are initialised in declaration order, so dir must stay above db, whose initialiser
  // builds its path from dir.path().
  testing::TempDir dir;
  DatabaseConnection db = testing::open_db(dir.path() / "db.sqlite");
};

// Sets only id, uid, room_id, login_uid and send_status; every other slot keeps the state a
// default-constructed ActiveModel gives it. The key is the pair (id, login_uid), so message("1",
// "u2") is a different row from message("1").
im_message::ActiveModel message(const std::string& id, const std::string& login_uid = "u1") {
  im_message::ActiveModel a;
  a.id = id;
  a.uid = std::string("sender");
  a.room_id = std::string("r1");
  a.login_uid = login_uid;
  a.send_status = std::string("success");
  return a;
}

// ---- Reading rows -------------------------------------------------------------------------

struct ReadCase {
  // Passed to SCOPED_TRACE, so a failing case is named in the output.
  const char* name;
  const char* insert;  // one contact row with id 'c'
  const char* error;   // expected error text, or nullptr when the row reads
};

// Each bad value is one that SQLite stores despite the column's declared type, so the failure
// comes from the reader, not from the insert. The expected text names the column and the stored
// type. In the last case both hot_flag and unread_count are bad, and only hot_flag is reported.
TEST_F(EntityTest, ContactRowReaderReportsTheFirstBadColumn) {
  const ReadCase cases[] = {
      {"plain",
       "INSERT INTO im_contact (id, detail_id, room_id, login_uid, unread_count, hide) VALUES "
       "('c','d','r','u',3,2)",
       nullptr},
      {"text in unsigned column",
       "INSERT INTO im_contact (id, detail_id, room_id, login_uid, unread_count) VALUES "
       "('c','d','r','u','many')",
       "Query Error: error occurred while decoding column \"unread_count\": mismatched types; "
       "stored SQL type `TEXT` is not compatible with the field type `u32`"},
      {"negative unsigned",
       "INSERT INTO im_contact (id, detail_id, room_id, login_uid, hot_flag) VALUES "
       "('c','d','r','u',-1)",
       "Query Error: error occurred while decoding column \"hot_flag\": value -1 is out of range "
       "for `u32`"},
      {"real in boolean column",
       "INSERT INTO im_contact (id, detail_id, room_id, login_uid, top) VALUES "
       "('c','d','r','u',1.5)",
       "Query Error: error occurred while decoding column \"top\": mismatched types; stored SQL "
       "type `REAL` is not compatible with the field type `bool`"},
      {"blob in text column",
       "INSERT INTO im_contact (id, detail_id, room_id, login_uid, remark) VALUES "
       "('c','d','r','u',x'00')",
       "Query Error: error occurred while decoding column \"remark\": mismatched types; stored SQL "
       "type `BLOB` is not compatible with the field type `String`"},
      {"invalid utf-8",
       "INSERT INTO im_contact (id, detail_id, room_id, login_uid, text) VALUES "
       "('c','d','r','u',CAST(x'C328' AS TEXT))",
       "Query Error: error occurred while decoding column \"text\": invalid utf-8 sequence"},
      {"first bad column wins",
       "INSERT INTO im_contact (id, detail_id, room_id, login_uid, hot_flag, unread_count) VALUES "
       "('c','d','r','u','x','y')",
       "Query Error: error occurred while decoding column \"hot_flag\": mismatched types; stored "
       "SQL type `TEXT` is not compatible with the field type `u32`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the table keeps each case to one row; every insert uses the key ('c','u'), which
    // would otherwise collide with the previous case's row.
    exec("DELETE FROM im_contact");
    exec(c.insert);
    auto rows = im_contact_select().all(db);
    // A null error pointer marks the one case that must read successfully.
    if (c.error) {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error().text, c.error);
    } else {
      ASSERT_TRUE(rows.ok()) << rows.error().text;
      ASSERT_EQ(rows->size(), 1u);
      // The plain row stores hide as 2 and leaves top out: a nonzero integer reads as true, and a
      // NULL column reads as an empty optional rather than as false.
      EXPECT_EQ((*rows)[0].unread_count, 3u);
      EXPECT_EQ((*rows)[0].hide, true);
      EXPECT_EQ((*rows)[0].top, std::nullopt);
    }
  }
}

// Covers reading by column name: unknown extra columns are ignored, a missing required column is
// named, an explicit NULL in a non-optional field is a Type Error, and an integer too large for a
// u8 field fails the whole select.
TEST_F(EntityTest, MessageRowReaderByNameNullsAndExtraColumns) {
  exec(
      "INSERT INTO im_message (id, uid, room_id, login_uid, send_status, thumbnail_path, "
      "message_type) "
      "VALUES ('1','s','r','u','success','/tmp/t.jpg', 4)");
  // SELECT * brings thumbnail_path along; the reader ignores what it does not know.
  auto all = db.query_all("SELECT * FROM im_message");
  ASSERT_TRUE(all.ok());
  // The table holds one row, so only the first is decoded.
  auto m = im_message_from_query_result((*all)[0]);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m->nickname, std::nullopt);
  EXPECT_EQ(m->message_type, std::optional<std::uint8_t>(4));

  // Only login_uid and id come back; id is found, and the error names uid as the absent column, so
  // lookup is by name and not by position.
  auto partial = db.query_one("SELECT login_uid, id FROM im_message");
  ASSERT_TRUE(partial.ok());
  auto missing = im_message_from_query_result(**partial);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "Query Error: no column found for name: uid");

  // Every column is listed by hand so the row is complete except for send_status, forced to NULL.
  // The failure is then a Type Error about a null value, unlike the Query Error of a missing
  // column.
  auto null_status = db.query_one(
      "SELECT id, uid, nickname, room_id, send_time, message_type, body, message_marks, "
      "create_time, update_time, login_uid, NULL AS send_status, time_block FROM im_message");
  ASSERT_TRUE(null_status.ok());
  auto typed = im_message_from_query_result(**null_status);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().text,
            "Type Error: A null value was encountered while decoding \"send_status\"");

  // 256 is one past the largest u8 value, 255, and the select fails as a whole instead of skipping
  // the row.
  exec("UPDATE im_message SET message_type = 256");
  auto range = im_message_select().all(db);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().text,
            "Query Error: error occurred while decoding column \"message_type\": value 256 is out "
            "of range for `u8`");
}

// ip_info is stored as text and read back as a parsed JSON value; num exists in the table but has
// no field in the model.
TEST_F(EntityTest, UserJsonColumnAndTheUnmappedNumColumn) {
  exec(
      "INSERT INTO im_user (id, num, ip_info, is_init) VALUES ('u1', 42, '{\"ip\":\"1.2.3.4\"}', "
      "1)");
  // one() yields an optional row inside a result, so both the call and the row's presence are
  // checked.
  auto user = im_user_select().eq("id", sql_text("u1")).one(db);
  ASSERT_TRUE(user.ok() && user->has_value()) << (user.ok() ? "no row" : user.error().text);
  EXPECT_EQ((*user)->ip_info, nlohmann::json({{"ip", "1.2.3.4"}}));

  // Writing the whole row back through the entity leaves num alone.
  auto all_set = im_user::to_set_active_model(**user);
  all_set.name = std::optional<std::string>("Ann");
  ASSERT_TRUE(im_user::update(db, all_set).ok());
  auto num = db.query_one("SELECT num, name FROM im_user");
  ASSERT_TRUE(num.ok());
  // num still holds 42 after the update because it is not among the model's columns, while name
  // carries the new value.
  EXPECT_EQ(std::get<std::int64_t>(*(*num)->find("num")), 42);
  EXPECT_EQ(std::get<std::string>(*(*num)->find("name")), "Ann");

  // Text that does not parse as JSON makes the whole select fail, naming the column.
  exec("UPDATE im_user SET ip_info = 'not json'");
  auto bad = im_user_select().all(db);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().text,
      "Query Error: error occurred while decoding column \"ip_info\": stored text is not JSON");
}

// ---- Statements ---------------------------------------------------------------------------

TEST(EntityStatements, SelectListsEveryColumnQualifiedInOrder) {
  // rfind from position 0 tests for a prefix: the statement must open with SELECT and the first
  // two columns, each quoted and qualified with the table name.
  const auto sql = im_contact_select().sql();
  EXPECT_EQ(sql.rfind(R"(SELECT "im_contact"."id", "im_contact"."detail_id", )", 0), 0u) << sql;
  // The column list ends with update_time then login_uid, followed directly by FROM.
  EXPECT_NE(sql.find(R"("im_contact"."update_time", "im_contact"."login_uid" FROM "im_contact")"),
            std::string::npos);
  // Column counts per entity. im_user's 23 leave out num, so the indexes after it shift, and index
  // 18 is context.
  EXPECT_EQ(im_user::columns().size(), 23u);
  EXPECT_EQ(im_contact::columns().size(), 21u);
  EXPECT_EQ(im_room_member::columns().size(), 14u);
  EXPECT_EQ(im_message::columns().size(), 13u);
  EXPECT_EQ(im_user::columns()[18], "context");  // num is not mapped
  // Each column maps to a ColumnDef of a type and a flag; the two unsigned columns here carry the
  // flag true, and the Boolean is_init carries false.
  EXPECT_EQ(im_contact_column_def(im_contact::Column::UnreadCount),
            (ColumnDef{ColumnType::Unsigned, true}));
  EXPECT_EQ(im_room_member_column_def(im_room_member::Column::ActiveStatus),
            (ColumnDef{ColumnType::TinyUnsigned, true}));
  EXPECT_EQ(im_user_column_def(im_user::Column::IsInit), (ColumnDef{ColumnType::Boolean, false}));
  // Key columns come back already double-quoted, in key order: id, then login_uid.
  EXPECT_EQ(im_contact_primary_key_columns(),
            (std::vector<std::string>{"\"id\"", "\"login_uid\""}));
  // select_exprs takes a zero-based index. Index 13 is the last of the 14 room-member columns, and
  // 14 is past the end, giving nullopt.
  EXPECT_EQ(im_room_member_select_exprs(13),
            std::optional<std::string>(R"("im_room_member"."login_uid")"));
  EXPECT_EQ(im_room_member_select_exprs(14), std::nullopt);
  // The identifier form is the bare, unquoted column name.
  EXPECT_EQ(im_message_primary_key_iden(im_message::PrimaryKey::LoginUid), "login_uid");
}

// eq becomes a qualified column compared to a placeholder, and filter text goes in verbatim with
// its own placeholder. Conditions are joined with AND in the order they were added, then ORDER BY,
// LIMIT and OFFSET follow.
TEST(EntityStatements, SelectAddsConditionsOrderLimitAndOffsetInThatPlace) {
  auto page = im_message_select();
  page.eq("room_id", sql_text("r1"))
      .filter("CAST(\"im_message\".\"id\" AS INTEGER) < ?", {configuration::sql_int(100)})
      .order_by_desc("send_time")
      .limit(20)
      .offset(40);
  const auto sql = page.sql();
  EXPECT_NE(
      sql.find(
          R"( FROM "im_message" WHERE "im_message"."room_id" = ? AND CAST("im_message"."id" AS INTEGER) < ? )"
          R"(ORDER BY "im_message"."send_time" DESC LIMIT 20 OFFSET 40)"),
      std::string::npos)
      << sql;
  // Parameters are collected in placeholder order: r1 for the eq, then 100 for the filter.
  EXPECT_EQ(page.params(), (configuration::SqlParams{sql_text("r1"), configuration::sql_int(100)}));
  // With an offset but no limit the builder writes LIMIT -1. SQLite accepts OFFSET only after a
  // LIMIT, and treats a negative limit as no limit.
  auto skip_only = im_message_select();
  skip_only.offset(5);
  EXPECT_NE(skip_only.sql().find(R"(FROM "im_message" LIMIT -1 OFFSET 5)"), std::string::npos)
      << skip_only.sql();
}

// One statement inserts both rows, listing every column that any row has set. The result is the
// key (2, u1) of the second, last row.
TEST_F(EntityTest, InsertManyListsUnionOfColumnsAndWritesNullForUnset) {
  auto first = message("1");
  first.time_block = std::optional<std::int64_t>(1);
  auto second = message("2");
  auto key = insert_im_messages({first, second}, db);
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_EQ(*key, std::make_pair(std::string("2"), std::string("u1")));
  auto rows = db.query_all("SELECT id, time_block FROM im_message ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // Row 1 set time_block to 1. Row 2 left it unset, but the column is listed because row 1 set it,
  // so row 2 stores NULL, read back as monostate.
  EXPECT_EQ(std::get<std::int64_t>(*(*rows)[0].find("time_block")), 1);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*(*rows)[1].find("time_block")));

  // A row that leaves a listed column unset writes NULL there, not the table's default.
  auto with_status = message("3");
  auto without_status = message("4");
  // send_status is NOT NULL. Message 3 sets it, so the column is listed, and message 4's unset
  // slot is written as NULL instead of taking the table default; the insert fails.
  without_status.send_status = ActiveValue<std::string>::not_set();
  auto nulls = insert_im_messages({with_status, without_status}, db);
  ASSERT_FALSE(nulls.ok());
  EXPECT_EQ(nulls.error().text,
            "Execution Error: error returned from database: (code: 1299) NOT NULL constraint "
            "failed: im_message.send_status");
}

// Both rows go into one statement, so when the second repeats the key (1, u1), message 9 is not
// kept either and the count stays at 1.
TEST_F(EntityTest, DuplicateKeyFailsTheWholeStatement) {
  ASSERT_TRUE(insert_im_messages({message("1")}, db).ok());
  auto dup = insert_im_messages({message("9"), message("1")}, db);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text,
            "Execution Error: error returned from database: (code: 1555) UNIQUE constraint failed: "
            "im_message.id, im_message.login_uid");
  auto count = im_message_select().count(db);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1u);
  // The same id for another signed-in user is another row.
  EXPECT_TRUE(insert_im_messages({message("1", "u2")}, db).ok());
}

TEST_F(EntityTest, DeleteManyCountsAndUpdateByKeyNeedsTheRow) {
  ASSERT_TRUE(insert_im_messages({message("1"), message("2"), message("3", "u2")}, db).ok());
  // Conditions narrow to room r1 and user u1: messages 1 and 2 match, message 3 belongs to u2 and
  // stays, so 2 rows are removed.
  auto deleted = im_message_delete_many()
                     .eq("room_id", sql_text("r1"))
                     .eq("login_uid", sql_text("u1"))
                     .exec(db);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 2u);

  // The update finds its row by the key (3, u2). send_status gets the new value and uid is marked
  // unchanged with the stored value.
  auto change = message("3", "u2");
  change.send_status = std::string("fail");
  change.uid = ActiveValue<std::string>::unchanged("sender");
  ASSERT_TRUE(im_message::update(db, change).ok());
  // Only message 3 is left, so one() returns it.
  auto stored = im_message_select().one(db);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->send_status, "fail");

  // No row has the key (404, u1), so update returns an error saying no record was updated.
  auto gone = message("404");
  auto r = im_message::update(db, gone);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "None of the records are updated");
}

// Conversion to a model needs every slot to be in a state other than NotSet; an empty optional
// still counts as set.
TEST(ActiveModel, SlotsConversionsAndKeys) {
  auto a = message("1");
  a.body = std::optional<std::string>("{}");
  a.nickname = std::optional<std::string>();
  a.send_time = std::optional<std::int64_t>(5);
  a.message_type = std::optional<std::uint8_t>(1);
  a.message_marks = std::optional<std::string>();
  a.create_time = std::optional<std::int64_t>();
  a.update_time = std::optional<std::int64_t>();
  a.time_block = std::optional<std::int64_t>();
  // All 13 message columns now have a set slot: the five from message() plus the eight set above.
  ASSERT_TRUE(im_message_from_active_model(a).ok());

  auto no_body = a;
  no_body.body = ActiveValue<std::optional<std::string>>::not_set();
  no_body.time_block = ActiveValue<std::optional<std::int64_t>>::not_set();
  // Both body and time_block are NotSet, but the error names only body, which comes earlier in the
  // column order.
  auto r = im_message_from_active_model(no_body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Attribute body is NotSet");

  // get reads a slot without changing it. take returns the value and leaves the slot NotSet, as
  // the get that follows shows.
  auto got = im_message_active_model_get(a, im_message::Column::SendTime);
  EXPECT_EQ(got.state, SlotState::Set);
  EXPECT_EQ(got.value, configuration::SqlValue{std::int64_t{5}});
  auto taken = im_message_active_model_take(a, im_message::Column::SendTime);
  EXPECT_EQ(taken.value, configuration::SqlValue{std::int64_t{5}});
  EXPECT_EQ(im_message_active_model_get(a, im_message::Column::SendTime).state, SlotState::NotSet);

  // primary_key_values needs both key slots; with login_uid NotSet it gives nullopt rather than
  // half a key.
  auto keyless = message("1");
  keyless.login_uid = ActiveValue<std::string>::not_set();
  EXPECT_EQ(im_message_primary_key_values(keyless), std::nullopt);
  EXPECT_EQ(im_message_primary_key_values(message("7", "u9")),
            std::make_pair(std::string("7"), std::string("u9")));

  // Converting a loaded model gives slots in the Unchanged state, not Set.
  im_room_member::Model member{.id = "m", .last_opt_time = 3, .name = "n", .login_uid = "u"};
  auto unchanged = im_room_member_into_active_model(member);
  EXPECT_EQ(im_room_member_active_model_get(unchanged, im_room_member::Column::Name).state,
            SlotState::Unchanged);
}

// ---- JSON forms ---------------------------------------------------------------------------

TEST(JsonForm, ContactReadsOptionalKeysAndWritesEveryKey) {
  // from_json reads camelCase keys and ignores keys it does not know, here extra and login_uid.
  // Missing optional keys become nullopt, and login_uid stays empty.
  auto c = im_contact::from_json(nlohmann::json::parse(
      R"({"id":"1","detailId":"d","roomId":"r","unreadCount":300,"hide":false,"extra":{"x":1},"login_uid":"x"})"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->contact_type, std::nullopt);
  EXPECT_EQ(c->unread_count, 300u);
  EXPECT_EQ(c->login_uid, "");
  // to_json_text writes every key in field order, with null for empty optionals, and leaves out
  // login_uid.
  EXPECT_EQ(
      im_contact::to_json_text(*c),
      R"({"id":"1","detailId":"d","roomId":"r","type":null,"hotFlag":null,"top":null,"account":null,)"
      R"("operate":null,"remark":null,"myName":null,"muteNotification":null,"hide":false,"activeTime":null,)"
      R"("shield":null,"avatar":null,"name":null,"text":null,"unreadCount":300,"createTime":null,"updateTime":null})");

  // Each pair holds an input and its exact error text. id, detailId and roomId are required, and
  // the error names the first missing one in field order.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"id":"1","detailId":"d"})", "missing field `roomId`"},
      {R"({"detailId":"d"})", "missing field `id`"},
      {R"({"id":"1","detailId":"d","roomId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":null,"detailId":"d","roomId":"r"})", "invalid type: null, expected a string"},
      {R"({"id":"1","detailId":"d","roomId":"r","type":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"1","detailId":"d","roomId":"r","top":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"([1])", "invalid type: sequence, expected struct Model"},
  };
  for (const auto& [text, error] : failures) {
    auto r = im_contact::from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// json::decode reads the text strictly: a list decodes element by element, and an error in any
// element fails the whole list.
TEST(JsonForm, StrictContactListDecoding) {
  auto list = json::decode<std::vector<im_contact::Model>>(
      R"([{"id":"1","detailId":"d","roomId":"r","unreadCount":3},{"id":"2","detailId":"d","roomId":"r2"}])");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].unread_count, 3u);
  EXPECT_EQ((*list)[1].login_uid, "");
  // Encoding a decoded model gives the same text as the entity's own to_json_text.
  EXPECT_EQ(json::encode((*list)[1]), im_contact::to_json_text((*list)[1]));

  // decode works on the text itself, so a key given twice is seen and rejected.
  auto dup = json::decode<im_contact::Model>(R"({"id":"1","id":"2","detailId":"d","roomId":"r"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("duplicate field `id`"), std::string::npos) << dup.error();
  auto missing = json::decode<std::vector<im_contact::Model>>(
      R"([{"id":"1","detailId":"d","roomId":"r"},{"id":"2"}])");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `detailId`"), std::string::npos) << missing.error();
}

// to_json writes group_role under the key roleId and leaves out login_uid. debug_text names every
// field, login_uid included, with Some and None for optionals.
TEST(JsonForm, RoomMemberWritesRoleIdAndNoLoginUid) {
  im_room_member::Model m{.id = "1",
                          .room_id = "r",
                          .active_status = 1,
                          .group_role = 2,
                          .last_opt_time = 10,
                          .name = "Ann",
                          .login_uid = "u"};
  EXPECT_EQ(
      im_room_member::to_json(m).dump(),
      R"({"id":"1","roomId":"r","uid":null,"account":null,"myName":null,"activeStatus":1,"roleId":2,)"
      R"("locPlace":null,"lastOptTime":10,"createTime":null,"name":"Ann","avatar":null,"userStateId":null})");
  EXPECT_EQ(
      im_room_member::debug_text(m),
      R"(Model { id: "1", room_id: Some("r"), uid: None, account: None, my_name: None, active_status: Some(1), )"
      R"(group_role: Some(2), loc_place: None, last_opt_time: 10, create_time: None, name: "Ann", avatar: None, )"
      R"(user_state_id: None, login_uid: "u" })");
}

}  // namespace
}  // namespace zephyn::entity
