/*
 * Tests the message repository over one migrated SQLite file per fixture. Rows are built as
 * successful u1 messages with a fixed body. stored() reads them back with plain SQL, so the checks
 * do not rely on the repository's own reads. The tests cover single saves and their time blocks,
 * fetched batches that replace stored copies while keeping thumbnail paths, and the hidden-message
 * rule. They also cover thumbnail lookup order, newest send time, the paging index, user status
 * and file search with its page offset. Last, they cover the chunked coroutine save with its
 * injected chunk saver and manual clock.
 */
#include "repository/im_message_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "entity/src/row_reader.h"
#include "migration/src/lib.h"
#include "repository/db_fixture.h"
#include "repository/hidden_messages.h"
#include "repository/im_user_repository.h"
#include "support/async_test.h"

namespace zephyn::repository {
namespace {

using configuration::DatabaseConnection;
using configuration::sql_text;
using entity::im_message::Model;

// Only id, uid, room, send time, body, login user and status are set. Every other field keeps its
// default, so tests that compare whole models set the extras themselves.
Model message(std::string id, std::string room, std::optional<std::int64_t> send_time,
              std::string login_uid = "u1") {
  Model m;
  m.id = std::move(id);
  m.uid = "sender";
  m.room_id = std::move(room);
  m.send_time = send_time;
  m.body = R"({"content":"hi"})";
  m.login_uid = std::move(login_uid);
  m.send_status = "success";
  return m;
}

// An absent path means the row brings no thumbnail of its own.
MessageRow row(std::string id, std::string room, std::optional<std::int64_t> send_time,
               std::optional<std::string> path = std::nullopt) {
  return MessageRow{message(std::move(id), std::move(room), send_time), std::move(path)};
}

class MessageRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(migration::apply_pending_migrations(db).ok()); }

  // The stored row of this key with its thumbnail path, read back with plain SQL.
  std::optional<MessageRow> stored(const std::string& id, const std::string& login_uid = "u1") {
    // A row is keyed by id and login_uid together, so the same id can exist once for each user.
    auto r = db.query_one("SELECT * FROM im_message WHERE id = ? AND login_uid = ?",
                          {sql_text(id), sql_text(login_uid)});
    EXPECT_TRUE(r.ok());
    // Returns nullopt when there is no such row or the query failed. EXPECT is used because ASSERT
    // cannot be used in a function that returns a value.
    if (!r.ok() || !*r) return std::nullopt;
    auto m = entity::im_message::from_query_result(**r);
    auto p = entity::read_column<std::optional<std::string>>(**r, "thumbnail_path");
    EXPECT_TRUE(m.ok() && p.ok());
    return MessageRow{*m, *p};
  }

  std::int64_t count_rows() {
    auto r = db.query_one("SELECT COUNT(*) AS n FROM im_message");
    return *entity::read_column<std::int64_t>(**r, "n");
  }

  void store(std::vector<MessageRow> rows) {
    // A failing ASSERT here only returns from store, so the calling test keeps running after the
    // failure is recorded.
    ASSERT_TRUE(save_fetched_messages(std::move(rows), db).ok());
  }

  testing::TempDir dir;
  DatabaseConnection db = testing::open_db(dir.path() / "db.sqlite");
};

TEST_F(MessageRepositoryTest, SaveMessageComputesTheTimeBlockFromTheRoomsPreviousMessage) {
  struct Case {
    const char* name;
    std::vector<MessageRow> before;  // stored first, as fetched rows (no time block computed)
    MessageRow saved;
    std::optional<std::int64_t> expected;
  };
  // Large enough that t - 900000 stays positive.
  const std::int64_t t = 10'000'000;
  MessageRow caller_block = row("9", "r", t);
  // A preset block must survive even though a room message exists 1 ms earlier.
  caller_block.model.time_block = 42;
  // Each case traces the block for the same message. There is no earlier room message, or only one
  // at the same time, later, in another room, or the message's own copy: block 1. The gap is
  // 600000 ms: block 600000. The gap is 599999 or 10 ms: no block. A message with no send time: no
  // block.
  const Case cases[] = {
      {"first message of the room", {}, row("9", "r", t), 1},
      {"previous 599999 ms earlier", {row("1", "r", t - 599'999)}, row("9", "r", t), std::nullopt},
      {"previous 600000 ms earlier", {row("1", "r", t - 600'000)}, row("9", "r", t), 600'000},
      {"newest earlier one decides",
       {row("1", "r", t - 900'000), row("2", "r", t - 10)},
       row("9", "r", t),
       std::nullopt},
      {"same send time is not earlier", {row("1", "r", t)}, row("9", "r", t), 1},
      {"every other message is later", {row("1", "r", t + 5)}, row("9", "r", t), 1},
      {"other rooms do not count", {row("1", "other", t - 1)}, row("9", "r", t), 1},
      {"its own stored copy does not count", {row("9", "r", t - 1)}, row("9", "r", t), 1},
      {"caller's block is kept", {row("1", "r", t - 1)}, caller_block, 42},
      {"no send time keeps no block",
       {row("1", "r", t - 1)},
       row("9", "r", std::nullopt),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied before each case so earlier cases leave no previous message behind.
    ASSERT_TRUE(db.execute("DELETE FROM im_message").ok());
    // Earlier rows go through the fetched-batch path, which computes no block, so they cannot
    // change the case.
    if (!c.before.empty()) store(c.before);
    auto saved = save_message(c.saved, db);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->model.time_block, c.expected);
    auto back = stored("9");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->model.time_block, c.expected);
    // The returned row equals the stored one, thumbnail path included.
    EXPECT_EQ(*back, *saved);
  }
}

TEST_F(MessageRepositoryTest, SaveMessageKeepsAStoredThumbnailUnlessItBringsItsOwn) {
  store({row("1", "r", 100, "/thumbs/old.jpg")});

  // The saved row brings no path, so the stored copy's path is both kept in the file and returned.
  auto kept = save_message(row("1", "r", 100), db);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->thumbnail_path, "/thumbs/old.jpg");
  EXPECT_EQ(stored("1")->thumbnail_path, "/thumbs/old.jpg");

  auto replaced = save_message(row("1", "r", 100, "/thumbs/new.jpg"), db);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(stored("1")->thumbnail_path, "/thumbs/new.jpg");

  auto fresh = save_message(row("2", "r", 200), db);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(stored("2")->thumbnail_path, std::nullopt);
  // Two rows prove that row 1 was replaced, not added a second time.
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(MessageRepositoryTest, HiddenMessagesAreNeverStored) {
  ASSERT_TRUE(ensure_deleted_message_table(db).ok());
  ASSERT_TRUE(ensure_room_clear_record_table(db).ok());
  ASSERT_TRUE(db.execute("INSERT INTO im_deleted_message VALUES ('5', 'r', 'u1', 1)").ok());
  ASSERT_TRUE(
      db.execute("INSERT INTO im_room_clear_record VALUES ('cleared', 'u1', 1000, '50')").ok());

  const MessageRow deleted = row("5", "r", 100);
  const MessageRow before_clear = row("70", "cleared", 1000);
  auto a = save_message(deleted, db);
  auto b = save_message(before_clear, db);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, deleted);  // returned unchanged, no time block computed
  EXPECT_EQ(*b, before_clear);

  // The batch repeats both hidden rows and adds one with id 40, at or below the cleared bound 50
  // although sent after 1000, and one with id 60 above the bound. Only 60 and 6 may be written.
  store({deleted, before_clear, row("40", "cleared", 5000), row("60", "cleared", 5000),
         row("6", "r", 100)});
  EXPECT_FALSE(stored("5"));
  EXPECT_FALSE(stored("70"));
  EXPECT_FALSE(stored("40"));  // within the cleared ids
  EXPECT_TRUE(stored("60"));
  EXPECT_TRUE(stored("6"));
}

TEST_F(MessageRepositoryTest, BatchAppliesTheSameHiddenRuleAsTheSingleTest) {
  ASSERT_TRUE(ensure_deleted_message_table(db).ok());
  ASSERT_TRUE(ensure_room_clear_record_table(db).ok());
  ASSERT_TRUE(
      db.execute("INSERT INTO im_deleted_message VALUES ('7', 'r9', 'u1', 1), ('8', 'r1', 'u2', 1)")
          .ok());
  ASSERT_TRUE(db.execute("INSERT INTO im_room_clear_record VALUES ('r1', 'u1', 1000, '100'), "
                         "('r2', 'u1', 1000, NULL), ('r3', 'u2', 5000, '900')")
                  .ok());
  std::vector<MessageRow> rows;
  // The cases mix users, rooms, id forms and times, including a deletion that exists only for u2
  // and a clear record that exists only for u2.
  const std::tuple<const char*, const char*, const char*, std::optional<std::int64_t>> cases[] = {
      {"7", "r5", "u1", 5000},
      {"7", "r5", "u2", 5000},
      {"8", "r1", "u1", 5000},
      {"8", "r7", "u2", 1},
      {"500", "r1", "u1", 1000},
      {"100", "r1", "u1", 1001},
      {"101", "r1", "u1", 1001},
      {"99", "r1", "u1", std::nullopt},
      {"00100", "r1", "u1", std::nullopt},
      {"+100", "r1", "u1", 2000},
      {"-5", "r1", "u1", 2000},
      {"10a", "r1", "u1", 2000},
      {"99999999999999999999", "r1", "u1", 2000},
      {"1", "r2", "u1", 1001},
      {"2", "r2", "u1", 999},
      {"3", "r3", "u1", 10},
      {"4", "r3", "u2", 10},
      {"901", "r3", "u2", 6000},
      {"900", "r3", "u2", 6000},
      {"5", "r4", "u1", 10},
  };
  for (const auto& [id, room, uid, time] : cases) {
    auto r = row(id, room, time);
    // row() always sets u1, so the login user is overwritten per case.
    r.model.login_uid = uid;
    rows.push_back(r);
  }
  store(rows);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.model.id + " " + r.model.room_id + " " + r.model.login_uid);
    auto single =
        is_message_hidden(db, r.model.id, r.model.room_id, r.model.login_uid, r.model.send_time);
    ASSERT_TRUE(single.ok());
    // Each row must be stored exactly when the single test says it is visible, so any difference
    // between the two rules fails here.
    EXPECT_EQ(stored(r.model.id, r.model.login_uid).has_value(), !*single);
  }
}

TEST_F(MessageRepositoryTest, FetchedBatchReplacesStoredCopiesAndKeepsTheirThumbnails) {
  testing::LogCapture logs;
  store({row("1", "r", 10, "/t/1.jpg"), row("2", "r", 20, "/t/2.jpg")});
  // The first store found no stored copies, and no line reporting zero deletions is written.
  EXPECT_FALSE(logs.has("Deleted 0 existing messages"));

  auto one = row("1", "r", 10);
  one.model.body = R"({"content":"edited"})";
  store({one, row("2", "r", 20, "/t/2-new.jpg"), row("3", "r", 30)});

  // Ids 1 and 2 already existed, so both copies were deleted before the new rows went in.
  EXPECT_TRUE(logs.has("Deleted 2 existing messages"));
  EXPECT_EQ(count_rows(), 3);
  EXPECT_EQ(stored("1")->model.body, R"({"content":"edited"})");
  EXPECT_EQ(stored("1")->thumbnail_path, "/t/1.jpg");
  EXPECT_EQ(stored("2")->thumbnail_path, "/t/2-new.jpg");
  EXPECT_EQ(stored("3")->thumbnail_path, std::nullopt);
  EXPECT_EQ(stored("3")->model.time_block, std::nullopt);  // the batch computes no blocks
}

// A stored copy replaced by a fetched row holds exactly the new row's columns, whichever of
// them changed (the indexed ones included), with the stored thumbnail path unless the row
// brings its own; the room's newest-message lookup then sees it where it now belongs.
TEST_F(MessageRepositoryTest, ReplacedRowHoldsTheNewContentWhicheverColumnsChanged) {
  struct Case {
    const char* name;
    // Mutates the new row's model after it is given the same values as the stored one.
    void (*change)(Model&);
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"nothing", [](Model&) {}, std::nullopt},
      {"unindexed columns",
       [](Model& m) {
         m.uid = "other";
         m.nickname = "Nick";
         m.body = R"({"content":"edited"})";
         m.message_marks = "{}";
         m.create_time = 5;
         m.update_time = 6;
         m.send_status = "failed";
         m.time_block = 120000;
       },
       std::nullopt},
      {"a path of its own", [](Model& m) { m.body = "b"; }, "/t/new.jpg"},
      {"room", [](Model& m) { m.room_id = "r2"; }, std::nullopt},
      {"send time", [](Model& m) { m.send_time = 999; }, std::nullopt},
      {"no send time", [](Model& m) { m.send_time = std::nullopt; }, std::nullopt},
      {"type", [](Model& m) { m.message_type = 3; }, "/t/new.jpg"},
      {"nullable columns cleared",
       [](Model& m) {
         m.nickname = std::nullopt;
         m.body = std::nullopt;
         m.message_type = std::nullopt;
         m.time_block = std::nullopt;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.execute("DELETE FROM im_message").ok());
    auto before = row("1", "r1", 100, "/t/old.jpg");
    before.model.nickname = "Old";
    before.model.message_type = 1;
    before.model.time_block = 1;
    // Row 2 at 50 in r1 is what the newest lookup falls back to when row 1 loses its send time or
    // moves to r2.
    store({before, row("2", "r1", 50)});

    auto after = row("1", "r1", 100, c.path);
    after.model.nickname = "Old";
    after.model.message_type = 1;
    after.model.time_block = 1;
    c.change(after.model);
    store({after});

    const auto got = stored("1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->model, after.model);
    // The old path survives whenever the new row brings none.
    EXPECT_EQ(got->thumbnail_path, c.path ? c.path : std::optional<std::string>("/t/old.jpg"));
    EXPECT_EQ(count_rows(), 2);
    auto newest = newest_send_time(db, after.model.room_id, "u1");
    ASSERT_TRUE(newest.ok());
    // Moving to r2 makes 100 that room's newest. Dropping the send time leaves r1 with 50. A new
    // time of 999 becomes r1's newest.
    EXPECT_EQ(*newest, after.model.room_id == "r1" && !after.model.send_time
                           ? std::optional<std::int64_t>(50)
                           : after.model.send_time);
  }
}

TEST_F(MessageRepositoryTest, FetchedBatchKeepsTheLastOfRowsWithOneKey) {
  auto first = row("1", "r", 10);
  first.model.body = R"({"v":1})";
  auto second = row("1", "r", 11);
  second.model.body = R"({"v":2})";
  // The two rows with id 1 are not adjacent, and the later one wins with its body and its send
  // time.
  store({first, row("2", "r", 12), second});
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(stored("1")->model.body, R"({"v":2})");
  EXPECT_EQ(stored("1")->model.send_time, 11);
}

TEST_F(MessageRepositoryTest, FailingBatchLeavesStoredMessagesInPlace) {
  store({row("1", "r", 10, "/t/1.jpg")});
  // Any insert of the id "bad" fails, after the stored copy of "1" would have been deleted.
  ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE INSERT ON im_message WHEN NEW.id = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // The copy of 1 is replaced before the insert of "bad" aborts. The expected state after the
  // failure is exactly the old row.
  auto r = save_fetched_messages({row("1", "r", 10), row("bad", "r", 11)}, db);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("Failed to batch insert messages: "), std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find("refused"), std::string::npos);
  ASSERT_TRUE(stored("1").has_value());
  EXPECT_EQ(stored("1")->thumbnail_path, "/t/1.jpg");
  // Still one row, so neither new row from the failed batch remains.
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(MessageRepositoryTest, ThumbnailLookupPairsEveryRowInOrderAtAnySize) {
  std::vector<MessageRow> rows;
  // Every third row, counting from 0, has a path. The others have none, to check that absent paths
  // are paired too.
  for (int i = 0; i < 1000; ++i) {
    rows.push_back(
        row(std::to_string(i), "r", i,
            i % 3 == 0 ? std::optional<std::string>("/t/" + std::to_string(i)) : std::nullopt));
  }
  // Stored in chunks the way the synchronisation stores them.
  for (std::size_t s = 0; s < rows.size(); s += 50) {
    // Fifty rows per store, twenty stores in all.
    store(std::vector<MessageRow>(rows.begin() + s, rows.begin() + s + 50));
  }

  std::vector<Model> asked;
  // Asked in reverse, with an unknown id appended, to check that results follow the asked order,
  // not the stored one.
  for (int i = 999; i >= 0; --i) asked.push_back(rows[i].model);
  asked.push_back(message("missing", "r", 1));
  auto paired = query_thumbnail_paths(db, asked);
  ASSERT_TRUE(paired.ok()) << paired.error().text;
  ASSERT_EQ(paired->size(), 1001u);
  for (int i = 0; i < 1000; ++i) {
    const auto& p = (*paired)[i];
    EXPECT_EQ(p.model, asked[i]);
    // Asked position i holds stored row 999 - i because the order was reversed.
    EXPECT_EQ(p.thumbnail_path, rows[999 - i].thumbnail_path) << p.model.id;
  }
  EXPECT_EQ(paired->back().thumbnail_path, std::nullopt);

  // An empty request gives an empty result, not an error.
  auto empty = query_thumbnail_paths(db, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(MessageRepositoryTest, NewestSendTimeOfARoom) {
  store({row("1", "r", 10), row("2", "r", 30), row("3", "r", std::nullopt), row("4", "other", 99)});
  // The row with no send time is ignored, so 30 is newest. u2 has no rows here and an unknown room
  // has none, and both give nullopt, not an error.
  EXPECT_EQ(*newest_send_time(db, "r", "u1"), 30);
  EXPECT_EQ(*newest_send_time(db, "r", "u2"), std::nullopt);
  EXPECT_EQ(*newest_send_time(db, "empty", "u1"), std::nullopt);
}

TEST_F(MessageRepositoryTest, PagingIndexIsMadeAgainInAFileRecreatedAtTheSamePath) {
  auto has_index = [](const DatabaseConnection& c) {
    auto r = c.query_one(
        "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = "
        "'idx_im_message_room_login_id_int_id'");
    return r.ok() && r->has_value();
  };
  const auto file = dir.path() / "again.sqlite";
  {
    auto first = testing::open_db(file);
    ASSERT_TRUE(migration::apply_pending_migrations(first).ok());
    ASSERT_TRUE(ensure_paging_index(first).ok());
    EXPECT_TRUE(has_index(first));
  }
  // The -wal and -shm files go too, so the second open starts from an empty database at the same
  // path. Any record that the index was made must not outlive the file.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  auto second = testing::open_db(file);
  ASSERT_TRUE(migration::apply_pending_migrations(second).ok());
  ASSERT_TRUE(ensure_paging_index(second).ok());
  EXPECT_TRUE(has_index(second));
}

TEST_F(MessageRepositoryTest, UserInitStatusUpdatesOnlyAnExistingUser) {
  testing::LogCapture logs;
  ASSERT_TRUE(insert_user(db, "u1").ok());
  ASSERT_TRUE(update_user_init_status(db, "u1", false).ok());
  EXPECT_TRUE(logs.has("User u1 is_init status updated to false"));
  auto user = find_user_by_id(db, "u1");
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_FALSE((*user)->is_init);

  // Updating a missing user is an error with a fixed prefix, not a silent no-op.
  auto missing = update_user_init_status(db, "nobody", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().text().rfind("Failed to update user is_init status: Database error: ", 0), 0u)
      << missing.error().text();
}

// --- File-message search ------------------------------------------------------------

class FileSearchTest : public MessageRepositoryTest {
 protected:
  // Rows 1 to 6 mix rooms, types 4, 6 and 1, and bodies with the file name in different JSON
  // fields, nested, or in plain text. A u2 row that matches "report" must never show up for u1.
  void SetUp() override {
    MessageRepositoryTest::SetUp();
    auto file = [](std::string id, std::string room, std::int64_t time, std::uint8_t type,
                   std::string body) {
      auto r = row(std::move(id), std::move(room), time);
      r.model.message_type = type;
      r.model.body = std::move(body);
      return r;
    };
    store({
        file("1", "a", 100, 4, R"({"fileName":"Report.PDF","url":"https://x/1"})"),
        file("2", "a", 200, 6, R"({"name":"holiday.mp4"})"),
        file("3", "b", 300, 4, R"({"downloadUrl":"https://files/budget_2024.xlsx"})"),
        file("4", "b", 400, 1, R"({"content":"report of the week"})"),
        file("5", "b", 500, 4, "plain text that mentions report"),  // not JSON
        file("6", "a", 600, 4, R"({"other":{"fileName":"nested-report"}})"),
    });
    auto other_user = file("7", "a", 700, 4, R"({"fileName":"report"})");
    other_user.model.login_uid = "u2";
    store({other_user});
  }

  // Keeps the result order. On an error it records a failure and returns an empty list.
  std::vector<std::string> ids(const AppResult<std::vector<MessageRow>>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& m : *r) out.push_back(m.model.id);
    }
    return out;
  }
};

TEST_F(FileSearchTest, FiltersAndKeywordsSelectNewestFirst) {
  using Ids = std::vector<std::string>;
  using Types = std::optional<std::vector<std::uint8_t>>;
  const Types files = std::vector<std::uint8_t>{4, 6};
  struct Case {
    const char* name;
    std::optional<std::string> room;
    Types types;
    std::optional<std::string> keyword;
    Ids expected;
  };
  // With the files filter, "REPORT" matches row 1 through fileName, row 5 through its whole
  // non-JSON text and row 6 through a nested field, ignoring case. Row 4 is excluded by its type.
  // The blank keyword includes an ideographic space and trims to nothing. Results come newest send
  // time first.
  const Case cases[] = {
      {"all of the user's messages",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"6", "5", "4", "3", "2", "1"}},
      {"file types", std::nullopt, files, std::nullopt, {"6", "5", "3", "2", "1"}},
      {"one type", std::nullopt, std::vector<std::uint8_t>{6}, std::nullopt, {"2"}},
      {"one room", "a", files, std::nullopt, {"6", "2", "1"}},
      {"empty type list matches nothing",
       std::nullopt,
       std::vector<std::uint8_t>{},
       std::nullopt,
       {}},
      {"keyword in capitals, body fields and whole text",
       std::nullopt,
       files,
       "REPORT",
       {"6", "5", "1"}},
      {"keyword is trimmed", std::nullopt, files, "  holiday\t", {"2"}},
      {"blank keyword means none", std::nullopt, files, " \u3000 ", {"6", "5", "3", "2", "1"}},
      {"percent acts as a wildcard", std::nullopt, files, "budget%xlsx", {"3"}},
      {"keyword with an underscore", std::nullopt, files, "budget_2024", {"3"}},
      {"no match", std::nullopt, files, "nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(search_file_messages(db, "u1", c.room, c.types, c.keyword, 1, 20)), c.expected);
  }
}

TEST_F(FileSearchTest, PagesCountFromOne) {
  const std::optional<std::vector<std::uint8_t>> files = std::vector<std::uint8_t>{4, 6};
  auto page = [&](std::uint32_t p, std::uint32_t size) {
    return ids(search_file_messages(db, "u1", std::nullopt, files, std::nullopt, p, size));
  };
  // Page 0 is treated like page 1, and the last page may be short.
  EXPECT_EQ(page(0, 2), (std::vector<std::string>{"6", "5"}));
  EXPECT_EQ(page(1, 2), page(0, 2));
  EXPECT_EQ(page(2, 2), (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(page(3, 2), (std::vector<std::string>{"1"}));
  // A page size of 0 returns nothing.
  EXPECT_TRUE(page(1, 0).empty());
  // Pages far beyond the end stay empty: in 32 bits (2^31 + 1 - 1) * 2 wrapped round to 0
  // and returned the first page again.
  EXPECT_TRUE(page(2'147'483'649u, 2).empty());
  EXPECT_TRUE(page(4'294'967'295u, 4'294'967'295u).empty());
}

TEST(FilePageOffsetTest, SixtyFourBitsCappedAtSqliteLargestInteger) {
  struct Case {
    std::uint32_t page, size;
    std::uint64_t offset;
  };
  for (const auto& c : std::vector<Case>{
           {0, 20, 0},
           {1, 20, 0},
           {3, 20, 40},
           {2'147'483'649u, 2, 4'294'967'296u},
           {4'294'967'295u, 4'294'967'295u, 18'446'744'060'824'649'730u},
       }) {
    // The offset is (page - 1) * size in 64 bits, page 0 counting as 1, capped at 2^63 - 1. For
    // example, page 3 of 20 gives 40. Maximum page and size give 4294967294 * 4294967295 =
    // 18446744060824649730, which is above the cap and so becomes 9223372036854775807.
    const std::uint64_t expected = std::min<std::uint64_t>(c.offset, 9'223'372'036'854'775'807u);
    EXPECT_EQ(file_page_offset(c.page, c.size), expected) << c.page << " x " << c.size;
  }
}

TEST_F(FileSearchTest, ResultsCarryTheirThumbnails) {
  // The path is set after the rows are stored, so the search must read it from the table, not from
  // the stored rows.
  ASSERT_TRUE(update_thumbnail_path(db, "2", "u1", std::string("/t/holiday.jpg")).ok());
  auto r = search_file_messages(db, "u1", std::nullopt, std::vector<std::uint8_t>{6}, std::nullopt,
                                1, 10);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().thumbnail_path, "/t/holiday.jpg");
}

// --- Batches ------------------------------------------------------------------------

class BatchSaveTest : public MessageRepositoryTest {
 protected:
  // Ids 1 to n with send times 0 to n - 1, all in room r.
  static std::vector<MessageRow> rows(std::size_t n) {
    std::vector<MessageRow> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(row(std::to_string(i + 1), "r", static_cast<std::int64_t>(i)));
    return out;
  }
  Runtime rt{2, 2};
};

TEST_F(BatchSaveTest, ChunksOfFiftyWithTheirLogLines) {
  struct Case {
    std::size_t n;
    std::vector<std::string> lines;
  };
  // One chunk logs only the completion line. More than fifty rows log one line per chunk plus a
  // total. 1000 rows make exactly 20 chunks.
  const Case cases[] = {
      {1, {"Message processing completed, total 1 items"}},
      {50, {"Message processing completed, total 50 items"}},
      {51,
       {"Processing batch 1 of messages, total 50 items",
        "Processing batch 2 of messages, total 1 items",
        "All message batch processing completed, total 51 items"}},
      {1000,
       {"Processing batch 1 of messages, total 50 items",
        "Processing batch 20 of messages, total 50 items",
        "All message batch processing completed, total 1000 items"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(db.execute("DELETE FROM im_message").ok());
    testing::LogCapture logs;
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    auto r = testing::block_on(rt.executor(), save_messages_in_batches(*tx, rows(c.n)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_EQ(count_rows(), static_cast<std::int64_t>(c.n));
    for (const auto& line : c.lines) EXPECT_TRUE(logs.has(line)) << line;
    EXPECT_FALSE(logs.has("Processing batch 21 of messages, total 50 items"));
  }

  testing::LogCapture logs;
  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  // Empty input succeeds without writing a single log line.
  auto none = testing::block_on(rt.executor(), save_messages_in_batches(*tx, {}));
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(BatchSaveTest, FailingChunkStopsTheLoopAndTheTransactionUndoesEarlierChunks) {
  std::vector<std::size_t> seen;
  BatchSaveOptions options;
  // The injected saver fails on its third call. 120 rows split into chunks of 50, 50 and 20, so
  // the failing chunk is the last one.
  options.save_chunk = [&](std::vector<MessageRow> chunk,
                           const configuration::Transaction& tx) -> AppResult<void> {
    seen.push_back(chunk.size());
    if (seen.size() == 3)
      return Err(AppError::wrapped("Failed to batch insert messages: disk on fire"));
    return save_fetched_messages(std::move(chunk), tx);
  };
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    auto r = testing::block_on(rt.executor(), save_messages_in_batches(*tx, rows(120), options));
    ASSERT_FALSE(r.ok());
    // The chunk's error is wrapped with the batch number.
    EXPECT_EQ(
        r.error().text(),
        "Failed to process batch 3 of messages: Failed to batch insert messages: disk on fire");
    EXPECT_EQ(seen, (std::vector<std::size_t>{50, 50, 20}));
  }  // dropped without commit
  // The transaction was dropped without commit, so the two chunks that succeeded are undone too.
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(BatchSaveTest, TimeLimitEndsTheRoutineAfterTheChunkInProgress) {
  ManualClock clock;
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  int calls = 0;
  BatchSaveOptions options;
  // The manual clock stands in for elapsed time, so the limit is reached only by advance, not by
  // real waiting.
  options.clock = &clock;
  options.save_chunk = [&](std::vector<MessageRow> chunk,
                           const configuration::Transaction& tx) -> AppResult<void> {
    if (++calls == 1) {
      entered.set_value();
      release_future.wait();  // the chunk is still running when the limit runs out
    }
    return save_fetched_messages(std::move(chunk), tx);
  };
  testing::LogCapture logs;
  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  auto done = testing::start_on(rt.executor(), save_messages_in_batches(*tx, rows(120), options));
  entered.get_future().wait();
  // Time is advanced while the first chunk is still blocked inside the saver.
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  // Releasing the chunk after 120 seconds have passed makes the routine stop with the timeout
  // error instead of starting chunk two.
  release.set_value();
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Batch save messages operation timeout, please check database connection status");
  EXPECT_TRUE(logs.has("Batch save messages timeout"));
  EXPECT_EQ(calls, 1);  // no chunk starts after the limit
}

}  // namespace
}  // namespace zephyn::repository
