/*
 * Tests the schema migrations through apply_pending_migrations and the migration objects
 * themselves. The hand-written schema is run in an in-memory SQLite, and the table text SQLite
 * stores for it is compared with what the migrations leave in a real file. The tests start from a
 * fresh file, a rerun, partly applied states, unknown recorded versions, failures part-way, column
 * defaults and down migrations. Records are read from schema_migrations through applied_versions,
 * and several tests seed that table by hand first to fake earlier runs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "migration/src/lib.h"
#include "migration/src/m20220101_000001_create_table.h"
#include "migration/src/m20241220_000002_add_token_field.h"
#include "repository/db_fixture.h"

namespace zephyn::migration {
namespace {

using configuration::DatabaseConnection;
using configuration::sql_text;
using testing::LogCapture;
using testing::TempDir;

// The schema written out by hand, statement by statement, as the tables are meant to be.
const char* const kReferenceSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS "im_user" ( "id" varchar NOT NULL PRIMARY KEY, "user_id" bigint, "name" varchar, "avatar" varchar, "email" varchar, "account" varchar, "sex" integer, "open_id" varchar, "active_status" integer, "user_state_id" bigint, "last_opt_time" bigint, "ip_info" json_text, "item_id" bigint, "state" integer, "create_time" bigint, "update_time" bigint, "password" varchar, "avatar_update_time" bigint, "num" integer, "context" boolean, "user_type" integer, "is_init" boolean NOT NULL DEFAULT FALSE ))",
    R"(CREATE TABLE IF NOT EXISTS "im_contact" ( "id" varchar NOT NULL, "detail_id" varchar NOT NULL, "room_id" varchar NOT NULL, "contact_type" tinyint, "hot_flag" tinyint, "top" boolean, "account" varchar, "operate" tinyint, "remark" varchar, "my_name" varchar, "mute_notification" tinyint, "hide" boolean, "active_time" bigint, "shield" boolean, "avatar" varchar, "contact_name" varchar, "text" varchar, "unread_count" tinyint, "create_time" bigint, "update_time" bigint, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))",
    R"(CREATE TABLE IF NOT EXISTS "im_room" ( "id" varchar NOT NULL, "room_id" varchar NOT NULL, "group_id" varchar, "room_name" varchar NOT NULL, "avatar" varchar, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))",
    R"(CREATE TABLE IF NOT EXISTS "im_room_member" ( "id" varchar NOT NULL, "room_id" varchar, "uid" varchar, "account" varchar, "my_name" varchar, "active_status" tinyint, "group_role" bigint, "loc_place" varchar, "last_opt_time" bigint NOT NULL, "create_time" bigint, "name" varchar NOT NULL, "avatar" varchar, "user_state_id" varchar, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))",
    R"(CREATE TABLE IF NOT EXISTS "im_message" ( "id" varchar NOT NULL, "uid" varchar NOT NULL, "nickname" varchar, "room_id" varchar NOT NULL, "send_time" bigint, "message_type" tinyint, "body" varchar, "message_marks" varchar, "create_time" bigint, "update_time" bigint, "login_uid" varchar NOT NULL, "send_status" varchar NOT NULL DEFAULT 'pending', PRIMARY KEY ("id", "login_uid") ))",
    R"(CREATE TABLE IF NOT EXISTS "im_config" ( "id" bigint NOT NULL, "config_key" varchar NOT NULL, "config_value" varchar, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))",
    R"(ALTER TABLE "im_user" ADD COLUMN "token" varchar)",
    R"(ALTER TABLE "im_user" ADD COLUMN "refresh_token" varchar)",
    R"(ALTER TABLE "im_message" ADD COLUMN "time_block" bigint)",
    R"(ALTER TABLE "im_message" ADD COLUMN "thumbnail_path" varchar)",
};

// The six tables the first migration creates.
const char* const kTables[] = {"im_user",        "im_contact", "im_room",
                               "im_room_member", "im_message", "im_config"};
// Every migration name, in the order they must be applied and recorded.
const char* const kNames[] = {"m20220101_000001_create_table", "m20241220_000002_add_token_field",
                              "m20241220_000003_add_refresh_token_field",
                              "m20250917_000001_update_msg_table",
                              "m20250917_000002_add_thumbnail_path"};

// What SQLite stores for the hand-written schema, by table.
std::map<std::string, std::string> reference_master() {
  // SQLite stores each table's CREATE text without IF NOT EXISTS and appends ALTER TABLE ADD
  // COLUMN changes to it, so the two schemas can be compared as text.
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  for (const char* sql : kReferenceSchema)
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  std::map<std::string, std::string> out;
  sqlite3_stmt* st = nullptr;
  // Only tables are read; the in-memory database holds nothing but the reference tables.
  sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table'", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::map<std::string, std::string> stored_master(const DatabaseConnection& db) {
  std::map<std::string, std::string> out;
  // The im_ prefix leaves out schema_migrations and any table a test adds.
  auto rows =
      db.query_all("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name LIKE 'im_%'");
  EXPECT_TRUE(rows.ok());
  for (const auto& r : *rows)
    out[std::get<std::string>(*r.find("name"))] = std::get<std::string>(*r.find("sql"));
  return out;
}

std::vector<std::string> columns_of(const DatabaseConnection& db, const std::string& table) {
  std::vector<std::string> out;
  // Columns come back in cid order, which is declaration order, so added columns are last.
  auto rows = db.query_all("SELECT name FROM pragma_table_info(?) ORDER BY cid", {sql_text(table)});
  EXPECT_TRUE(rows.ok());
  for (const auto& r : *rows) out.push_back(std::get<std::string>(*r.find("name")));
  return out;
}

std::vector<std::string> recorded(const DatabaseConnection& db) {
  // A failed read is flagged and gives an empty list, so the comparison that follows reports the
  // difference.
  auto v = applied_versions(db);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::vector<std::string>{};
}

class MigrationTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Each test gets a new database file in its own temporary folder.
  DatabaseConnection db = testing::open_db(dir.path() / "db.sqlite");
};

TEST_F(MigrationTest, NewFileGetsTheExactSchemaAndFiveRecordsInOrder) {
  LogCapture logs;
  ASSERT_TRUE(apply_pending_migrations(db).ok());

  const auto reference = reference_master();
  const auto stored = stored_master(db);
  // Six tables; the bookkeeping table is filtered out.
  ASSERT_EQ(stored.size(), 6u);
  for (const char* table : kTables) {
    EXPECT_EQ(stored.at(table), reference.at(table)) << table;
  }
  EXPECT_EQ(
      stored.at("im_room"),
      R"(CREATE TABLE "im_room" ( "id" varchar NOT NULL, "room_id" varchar NOT NULL, "group_id" varchar, "room_name" varchar NOT NULL, "avatar" varchar, "login_uid" varchar NOT NULL, PRIMARY KEY ("id", "login_uid") ))");

  const auto user_cols = columns_of(db, "im_user");
  // 22 columns from the first migration, then token and refresh_token; im_message has 12, then
  // time_block and thumbnail_path.
  ASSERT_EQ(user_cols.size(), 24u);
  EXPECT_EQ(user_cols[22], "token");
  EXPECT_EQ(user_cols[23], "refresh_token");
  const auto msg_cols = columns_of(db, "im_message");
  ASSERT_EQ(msg_cols.size(), 14u);
  EXPECT_EQ(msg_cols[12], "time_block");
  EXPECT_EQ(msg_cols[13], "thumbnail_path");

  EXPECT_EQ(recorded(db), std::vector<std::string>(std::begin(kNames), std::end(kNames)));
  // applied_at must never decrease in insertion order.
  auto times = db.query_all("SELECT applied_at FROM schema_migrations ORDER BY rowid");
  ASSERT_TRUE(times.ok());
  for (std::size_t i = 1; i < times->size(); ++i) {
    EXPECT_LE(std::get<std::int64_t>(*(*times)[i - 1].find("applied_at")),
              std::get<std::int64_t>(*(*times)[i].find("applied_at")));
  }

  EXPECT_TRUE(logs.has("Applying all pending migrations"));
  // Each migration must log its start after the previous one finished and its end after its start,
  // so they ran one at a time in order.
  long last = -1;
  for (const char* name : kNames) {
    const long applying = logs.index_of(std::string("Applying migration '") + name + "'");
    const long applied = logs.index_of(std::string("Migration '") + name + "' has been applied");
    EXPECT_GT(applying, last) << name;
    EXPECT_GT(applied, applying) << name;
    last = applied;
  }
  EXPECT_FALSE(logs.has("No pending migrations"));
}

// A rerun still logs its start, then reports nothing pending and leaves the schema and the five
// records as they were.
TEST_F(MigrationTest, SecondRunAppliesNothing) {
  ASSERT_TRUE(apply_pending_migrations(db).ok());
  const auto before = stored_master(db);
  LogCapture logs;
  ASSERT_TRUE(apply_pending_migrations(db).ok());
  EXPECT_TRUE(logs.has("Applying all pending migrations"));
  EXPECT_TRUE(logs.has("No pending migrations"));
  EXPECT_FALSE(logs.has("Applying migration '" + std::string(kNames[0]) + "'"));
  EXPECT_EQ(stored_master(db), before);
  EXPECT_EQ(recorded(db).size(), 5u);
}

// The first two migrations are applied and recorded by hand, so the runner must apply only the
// other three, in order.
TEST_F(MigrationTest, FileWithTwoRecordedGetsTheRestInOrder) {
  SchemaManager manager(db);
  ASSERT_TRUE(M20220101CreateTable().up(manager).ok());
  ASSERT_TRUE(M20241220AddTokenField().up(manager).ok());
  ASSERT_TRUE(applied_versions(db).ok());  // creates the bookkeeping table
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?, 1)",
                           {sql_text(kNames[i])})
                    .ok());
  }
  LogCapture logs;
  ASSERT_TRUE(apply_pending_migrations(db).ok());
  EXPECT_FALSE(logs.has("Applying migration '" + std::string(kNames[1]) + "'"));
  EXPECT_EQ(columns_of(db, "im_user").back(), "refresh_token");
  const auto msg = columns_of(db, "im_message");
  EXPECT_EQ(std::vector<std::string>(msg.end() - 2, msg.end()),
            (std::vector<std::string>{"time_block", "thumbnail_path"}));
  EXPECT_EQ(recorded(db), std::vector<std::string>(std::begin(kNames), std::end(kNames)));
  EXPECT_EQ(stored_master(db), reference_master());
}

// Both unknown versions are reported in one error, one per line and in either order, before any
// table is created; the records stay.
TEST_F(MigrationTest, UnknownRecordedVersionFailsBeforeApplyingAnything) {
  ASSERT_TRUE(applied_versions(db).ok());
  for (const char* v : {"m20990101_000001_future", "m20990101_000002_later"}) {
    ASSERT_TRUE(db.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?, 1)",
                           {sql_text(v)})
                    .ok());
  }
  auto r = apply_pending_migrations(db);
  ASSERT_FALSE(r.ok());
  const std::string one =
      "Migration file of version 'm20990101_000001_future' is missing, this migration has been "
      "applied but its file is missing";
  const std::string two =
      "Migration file of version 'm20990101_000002_later' is missing, this migration has been "
      "applied but its file is missing";
  EXPECT_TRUE(r.error().text == one + "\n" + two || r.error().text == two + "\n" + one)
      << r.error().text;
  EXPECT_TRUE(stored_master(db).empty());
  EXPECT_EQ(recorded(db).size(), 2u);
}

// The token column exists but only the first migration is recorded. The runner reruns the second,
// ADD COLUMN fails on the duplicate, and the later migrations never run.
TEST_F(MigrationTest, ColumnPresentWithoutItsRecordFailsAtThatMigration) {
  SchemaManager manager(db);
  ASSERT_TRUE(M20220101CreateTable().up(manager).ok());
  ASSERT_TRUE(M20241220AddTokenField().up(manager).ok());
  ASSERT_TRUE(applied_versions(db).ok());
  ASSERT_TRUE(db.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?, 1)",
                         {sql_text(kNames[0])})
                  .ok());

  auto r = apply_pending_migrations(db);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text,
      "Execution Error: error returned from database: (code: 1) duplicate column name: token");
  EXPECT_EQ(columns_of(db, "im_user").back(), "token");
  EXPECT_EQ(columns_of(db, "im_message").back(), "send_status");
  EXPECT_EQ(recorded(db), std::vector<std::string>{kNames[0]});
}

// A migration that fails part-way keeps the statements that completed before the failure
// (its tables made so far stay) and is not recorded; the next run finishes it.
TEST_F(MigrationTest, MigrationFailingPartWayKeepsWhatCompletedAndIsNotRecorded) {
  // SQLite keeps tables and indexes under one set of names, so an index called im_room makes
  // creating that table fail.
  ASSERT_TRUE(db.execute("CREATE TABLE other (a)").ok());
  ASSERT_TRUE(db.execute("CREATE INDEX \"im_room\" ON other (a)").ok());

  auto r = apply_pending_migrations(db);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("there is already an index named im_room"), std::string::npos)
      << r.error().text;
  // im_user and im_contact were created before im_room failed, and they stay; nothing is recorded.
  auto master = stored_master(db);
  EXPECT_EQ(master.size(), 2u);
  EXPECT_TRUE(master.count("im_user") && master.count("im_contact"));
  EXPECT_TRUE(recorded(db).empty());

  ASSERT_TRUE(db.execute("DROP INDEX \"im_room\"").ok());
  // With the index gone, the rerun completes the schema, and the tables made on the failed run
  // stay in place.
  ASSERT_TRUE(apply_pending_migrations(db).ok());
  EXPECT_EQ(stored_master(db), reference_master());
  EXPECT_EQ(recorded(db), std::vector<std::string>(std::begin(kNames), std::end(kNames)));
}

// Omitted columns take the schema defaults: is_init 0 and send_status 'pending'.
TEST_F(MigrationTest, SchemaDefaultsFillOmittedColumns) {
  ASSERT_TRUE(apply_pending_migrations(db).ok());
  ASSERT_TRUE(db.execute("INSERT INTO im_user (id) VALUES ('u1')").ok());
  ASSERT_TRUE(
      db.execute(
            "INSERT INTO im_message (id, uid, room_id, login_uid) VALUES ('m1', 'u1', 'r1', 'u1')")
          .ok());
  auto user = db.query_one("SELECT is_init FROM im_user");
  auto msg = db.query_one("SELECT send_status FROM im_message");
  ASSERT_TRUE(user.ok() && msg.ok());
  EXPECT_EQ(std::get<std::int64_t>(*(*user)->find("is_init")), 0);
  EXPECT_EQ(std::get<std::string>(*(*msg)->find("send_status")), "pending");
}

// down drops im_config, im_message and im_room_member, then fails on the missing im_room and drops
// nothing more.
TEST_F(MigrationTest, DownDropsInReverseAndStopsAtTheFirstMissingTable) {
  SchemaManager manager(db);
  ASSERT_TRUE(M20220101CreateTable().up(manager).ok());
  ASSERT_TRUE(db.execute(R"(DROP TABLE "im_room")").ok());
  auto r = M20220101CreateTable().down(manager);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "Execution Error: error returned from database: (code: 1) no such table: im_room");
  const auto left = stored_master(db);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count("im_user") && left.count("im_contact"));
}

TEST(MigrationStatements, ColumnMigrationsAddAndDropOneColumn) {
  const auto migrations = Migrator::migrations();
  ASSERT_EQ(migrations.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(migrations[i]->name(), kNames[i]);
  // Identifiers are double-quoted, with an inner quote doubled; text literals double their single
  // quotes.
  EXPECT_EQ(add_column_sql("im_user", "token", ColumnType::String),
            R"(ALTER TABLE "im_user" ADD COLUMN "token" varchar)");
  EXPECT_EQ(drop_column_sql("im_message", "thumbnail_path"),
            R"(ALTER TABLE "im_message" DROP COLUMN "thumbnail_path")");
  EXPECT_EQ(drop_table_sql("im_config"), R"(DROP TABLE "im_config")");
  EXPECT_EQ(quote_ident(R"(a"b)"), R"("a""b")");
  EXPECT_EQ(text_literal("it's"), "'it''s'");

  TempDir dir;
  auto db = testing::open_db(dir.path() / "db.sqlite");
  ASSERT_TRUE(apply_pending_migrations(db).ok());
  SchemaManager manager(db);
  // Undoes migrations 5 through 2; the first is kept, so the tables remain with their original
  // column counts. The loop ends when i reaches 0.
  for (std::size_t i = 4; i >= 1; --i)
    ASSERT_TRUE(migrations[i]->down(manager).ok()) << migrations[i]->name();
  EXPECT_EQ(columns_of(db, "im_user").size(), 22u);
  EXPECT_EQ(columns_of(db, "im_message").size(), 12u);
}

}  // namespace
}  // namespace zephyn::migration
