/*
 * Tests is_message_hidden and the on-demand side tables it reads, using a freshly migrated
 * database per test. A message is hidden when im_deleted_message holds its id for the same login
 * user, whatever the room. It is also hidden when the room has a clear record for that user and
 * the message was sent at or before the clear time, or has an integer id at or below the record's
 * id bound. Per-connection flags remember that the tables were created. The tests pin when those
 * flags are set, reset and ignored.
 */
#include "repository/hidden_messages.h"

#include <gtest/gtest.h>

#include "migration/src/lib.h"
#include "repository/db_fixture.h"

namespace zephyn::repository {
namespace {

using configuration::DatabaseConnection;

// Query errors count as absent, so only a row from sqlite_master counts as the table existing.
bool table_exists(const DatabaseConnection& db, const char* name) {
  auto r = db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                        {configuration::sql_text(name)});
  return r.ok() && r->has_value();
}

class HiddenMessagesTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp ends the test before its body runs.
  void SetUp() override { ASSERT_TRUE(migration::apply_pending_migrations(db).ok()); }
  testing::TempDir dir;
  // Declared after dir so the file is opened inside the already created folder.
  DatabaseConnection db = testing::open_db(dir.path() / "db.sqlite");
};

struct HiddenCase {
  const char* name;
  const char* id;
  const char* room;
  const char* login_uid;
  std::optional<std::int64_t> send_time;
  bool hidden;
};

TEST_F(HiddenMessagesTest, DeletionsAndClearPointsHideMessages) {
  ASSERT_TRUE(ensure_deleted_message_table(db).ok());
  ASSERT_TRUE(ensure_room_clear_record_table(db).ok());
  ASSERT_TRUE(db.execute("INSERT INTO im_deleted_message VALUES ('7', 'r9', 'u1', 1)").ok());
  // Room r1 cleared at time 1000 up to id 100; room r2 cleared with no messages.
  ASSERT_TRUE(db.execute("INSERT INTO im_room_clear_record VALUES ('r1', 'u1', 1000, '100')").ok());
  ASSERT_TRUE(db.execute("INSERT INTO im_room_clear_record VALUES ('r2', 'u1', 1000, NULL)").ok());

  // r1's bound is 100. "00100", "+100" and "-5" parse to integers at or below it. "10a", " 99" and
  // the twenty-digit id do not parse, so only the time test could hide them, and they have no send
  // time. For r2 the NULL bound leaves only the time test: 999 is hidden, 1001 is not.
  const HiddenCase cases[] = {
      {"deleted, any room", "7", "r5", "u1", 5000, true},
      {"deleted for another user", "7", "r5", "u2", 5000, false},
      {"sent at the clear time", "500", "r1", "u1", 1000, true},
      {"sent later, id within bound", "100", "r1", "u1", 1001, true},
      {"sent later, id past bound", "101", "r1", "u1", 1001, false},
      {"no send time, id within", "99", "r1", "u1", std::nullopt, true},
      {"no send time, id past", "101", "r1", "u1", std::nullopt, false},
      {"leading zeros", "00100", "r1", "u1", std::nullopt, true},
      {"plus sign", "+100", "r1", "u1", std::nullopt, true},
      {"negative", "-5", "r1", "u1", std::nullopt, true},
      {"letters", "10a", "r1", "u1", std::nullopt, false},
      {"blank", " 99", "r1", "u1", std::nullopt, false},
      {"too many digits", "99999999999999999999", "r1", "u1", std::nullopt, false},
      {"clear without id bound, later", "1", "r2", "u1", 1001, false},
      {"clear without id bound, earlier", "1", "r2", "u1", 999, true},
      {"clear of another user", "1", "r1", "u2", 10, false},
      {"room never cleared", "1", "r3", "u1", 10, false},
  };
  for (const auto& c : cases) {
    auto r = is_message_hidden(db, c.id, c.room, c.login_uid, c.send_time);
    // The case name in each message shows which row failed, since the loop does not stop on EXPECT
    // failures.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(*r, c.hidden) << c.name;
  }
}

TEST_F(HiddenMessagesTest, UnreadableClearPointIsAnError) {
  ASSERT_TRUE(ensure_room_clear_record_table(db).ok());
  // A text cleared_at cannot be decoded as an integer, so the lookup fails with an error instead
  // of treating the message as visible.
  ASSERT_TRUE(
      db.execute("INSERT INTO im_room_clear_record VALUES ('r1', 'u1', 'soon', NULL)").ok());
  auto r = is_message_hidden(db, "1", "r1", "u1", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "Query Error: error occurred while decoding column \"cleared_at\": mismatched types; "
            "stored SQL type `TEXT` is not compatible with the field type `i64`");
}

TEST_F(HiddenMessagesTest, TablesAreCreatedOnFirstUseAndFlagsFollowTheConnection) {
  EXPECT_FALSE(table_exists(db, "im_deleted_message"));
  ASSERT_TRUE(ensure_deleted_message_table(db).ok());
  ASSERT_TRUE(db.execute("INSERT INTO im_deleted_message VALUES ('1', 'r', 'u1', 1)").ok());
  // A hit in the deletions never reaches the clear records.
  ASSERT_TRUE(is_message_hidden(db, "1", "r", "u1", 1).ok());
  // Id 1 is found in the deletions, so the lookup returns before creating the clear-record table.
  EXPECT_FALSE(table_exists(db, "im_room_clear_record"));
  // Id 2 is not deleted, so the lookup goes on to the clear records and creates that table.
  ASSERT_TRUE(is_message_hidden(db, "2", "r", "u1", 1).ok());
  EXPECT_TRUE(table_exists(db, "im_room_clear_record"));
  auto stored = db.query_one("SELECT sql FROM sqlite_master WHERE name = 'im_deleted_message'");
  // The stored SQL is rebuilt from kCreateDeletedMessageTable by swapping a fixed-length prefix
  // for the plain CREATE TABLE header. This proves the table was created from that constant.
  EXPECT_EQ(
      std::get<std::string>(*(*stored)->find("sql")),
      "CREATE TABLE im_deleted_message (" + std::string(kCreateDeletedMessageTable.substr(47)));

  // While the flags say the tables exist, no creation runs; after a reset it runs again.
  ASSERT_TRUE(db.execute("DROP TABLE im_deleted_message").ok());
  // The flag still says the table exists, so creation is skipped and the query fails on the
  // missing table.
  EXPECT_FALSE(is_message_hidden(db, "2", "r", "u1", 1).ok());
  reset_table_init_flags(db);
  auto again = is_message_hidden(db, "2", "r", "u1", 1);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(table_exists(db, "im_deleted_message"));

  // Another database has flags of its own.
  auto other = testing::open_db(dir.path() / "other.sqlite");
  // The flags live on each connection object, so a newly opened file starts with every flag false.
  EXPECT_TRUE(db.side_table_flags().deleted_message_table_initialized.load());
  EXPECT_FALSE(other.side_table_flags().deleted_message_table_initialized.load());
}

TEST_F(HiddenMessagesTest, CreationInsideARolledBackTransactionDoesNotSetTheFlag) {
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    // The tables are created inside the transaction and vanish when it is dropped without commit.
    ASSERT_TRUE(is_message_hidden(*tx, "1", "r", "u1", 1).ok());
  }  // rolled back, tables gone
  EXPECT_FALSE(table_exists(db, "im_deleted_message"));
  // The flag stays false after the rollback, so the next ensure call creates the table again.
  EXPECT_FALSE(db.side_table_flags().deleted_message_table_initialized.load());
  ASSERT_TRUE(ensure_deleted_message_table(db).ok());
  EXPECT_TRUE(table_exists(db, "im_deleted_message"));
}

}  // namespace
}  // namespace zephyn::repository
