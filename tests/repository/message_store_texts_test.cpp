// What the message store leaves in a file, checked against literal texts: the side tables as
// stored by SQLite, and the body fields that a file search reads.
#include <gtest/gtest.h>

#include <string>

#include "entity/src/row_reader.h"
#include "migration/src/lib.h"
#include "repository/db_fixture.h"
#include "repository/hidden_messages.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {
namespace {

using configuration::DatabaseConnection;
using configuration::sql_text;

class MessageStoreTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(migration::apply_pending_migrations(db).ok()); }

  testing::TempDir dir;
  DatabaseConnection db = testing::open_db(dir.path() / "db.sqlite");
};

TEST_F(MessageStoreTextsTest, SideTablesAreCreatedWithTheirExactStatements) {
  const std::string indent = "\n            ";
  const std::pair<const char*, std::string> tables[] = {
      {"im_deleted_message",
       "CREATE TABLE im_deleted_message (" + indent + "id TEXT NOT NULL," + indent +
           "room_id TEXT NOT NULL," + indent + "login_uid TEXT NOT NULL," + indent +
           "deleted_at INTEGER NOT NULL," + indent + "PRIMARY KEY (id, login_uid)\n        )"},
      {"im_room_clear_record",
       "CREATE TABLE im_room_clear_record (" + indent + "room_id TEXT NOT NULL," + indent +
           "login_uid TEXT NOT NULL," + indent + "cleared_at INTEGER NOT NULL," + indent +
           "last_cleared_msg_id TEXT," + indent + "PRIMARY KEY (room_id, login_uid)\n        )"},
  };
  // Both are made by the first hidden test that gets past the deletions.
  ASSERT_TRUE(is_message_hidden(db, "1", "r", "u1", 1).ok());
  for (const auto& [name, sql] : tables) {
    SCOPED_TRACE(name);
    auto stored = db.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                               {sql_text(name)});
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(*entity::read_column<std::string>(**stored, "sql"), sql);
  }
  // SQLite stores the statements without their IF NOT EXISTS.
  EXPECT_EQ(kCreateDeletedMessageTable.size(), 240u);
  EXPECT_EQ(kCreateRoomClearRecordTable.size(), 255u);
}

TEST_F(MessageStoreTextsTest, KeywordIsMatchedInEachFileFieldOfTheBody) {
  // The value is written with JSON escapes, so only the decoded field matches "résumé":
  // the whole-body text holds "r\u00e9sum\u00e9".
  const char* fields[] = {"fileName",     "file_name",     "name",   "originalFileName",
                          "originalName", "original_name", "title",  "fileTitle",
                          "url",          "downloadUrl",   "content"};
  std::vector<MessageRow> rows;
  int n = 0;
  auto add = [&](const std::string& key) {
    MessageRow r;
    r.model.id = std::to_string(++n);
    r.model.uid = "sender";
    r.model.room_id = "r";
    r.model.send_time = n;
    r.model.message_type = 4;
    r.model.body = "{\"" + key + "\":\"R\\u00e9sum\\u00e9 2024.pdf\"}";
    r.model.login_uid = "u1";
    r.model.send_status = "success";
    rows.push_back(r);
  };
  for (const char* f : fields) add(f);
  add("caption");  // not a file field
  ASSERT_TRUE(save_fetched_messages(rows, db).ok());

  auto found =
      search_file_messages(db, "u1", std::nullopt, std::nullopt, std::string("RÉSUMÉ"), 1, 50);
  ASSERT_TRUE(found.ok()) << found.error().text();
  std::vector<std::string> keys;
  for (const auto& r : *found) keys.push_back(*r.model.body);
  ASSERT_EQ(found->size(), std::size(fields)) << ::testing::PrintToString(keys);
  for (const auto& r : *found) EXPECT_EQ(r.model.body->find("caption"), std::string::npos);

  // The whole body still matches what it holds as plain text.
  auto plain =
      search_file_messages(db, "u1", std::nullopt, std::nullopt, std::string("CAPTION"), 1, 50);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->front().model.id, std::to_string(n));
}

}  // namespace
}  // namespace zephyn::repository
