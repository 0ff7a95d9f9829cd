/*
 * Checks the im_user repository functions against a real SQLite file, which the fixture migrates
 * before every test. save_user_tokens is driven through a table of starting rows, through six
 * threads racing to create the same user, and through a dropped table. insert_user,
 * find_user_by_id and update_user_last_opt_time_row are checked in one sequence. The fixture's
 * column helper reads one cell of the row with a given id, so each case compares columns one at a
 * time. A LogCapture made just before a call lets a case check the line that call logged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "migration/src/lib.h"
#include "repository/db_fixture.h"
#include "repository/im_user_repository.h"

namespace zephyn::repository {
namespace {

using configuration::DatabaseConnection;
using configuration::SqlValue;

class UserRepositoryTest : public ::testing::Test {
 protected:
  // Migrations run before each test body and create the im_user table the tests use; without that
  // table a lookup fails, as the dropped-table test shows.
  void SetUp() override { ASSERT_TRUE(migration::apply_pending_migrations(db).ok()); }

  // Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT_* macros can only be used in
  // functions that return void.
  SqlValue column(const std::string& uid, const std::string& name) {
    auto row = db.query_one("SELECT * FROM im_user WHERE id = ?", {configuration::sql_text(uid)});
    EXPECT_TRUE(row.ok() && row->has_value());
    return *(*row)->find(name);
  }

  // Declared before db on purpose: members are built in declaration order, so the directory exists
  // when db is opened from its path.
  testing::TempDir dir;
  DatabaseConnection db = testing::open_db(dir.path() / "db.sqlite");
};

const SqlValue kNull{};
SqlValue text(const char* s) { return SqlValue{std::string(s)}; }
SqlValue num(std::int64_t n) { return SqlValue{n}; }

// One save scenario: optional seed SQL, the token and refresh arguments passed to the save, the
// three column values expected afterwards, and a log line that must appear.
struct TokenCase {
  const char* name;
  const char* setup;  // SQL run first, or nullptr for no row
  const char* token;
  const char* refresh;
  SqlValue want_token, want_refresh, want_is_init;
  const char* log;
};

// Trace of one case: with a stored row ('u1','old','r0',0), saving token t1 with an empty refresh
// leaves refresh_token r0 and is_init 0. A new user gets is_init 1, and a stored NULL refresh
// comes back as the empty string.
TEST_F(UserRepositoryTest, SaveUserTokensKeepsAStoredRefreshTokenAgainstAnEmptyOne) {
  const TokenCase cases[] = {
      {"new user, empty refresh", nullptr, "t1", "", text("t1"), text(""), num(1),
       "New user u1 created with token info"},
      {"new user", nullptr, "t1", "r1", text("t1"), text("r1"), num(1),
       "New user u1 created with token info"},
      {"stored refresh kept",
       "INSERT INTO im_user (id, token, refresh_token, is_init) VALUES ('u1','old','r0',0)", "t1",
       "", text("t1"), text("r0"), num(0), "User u1 token info updated successfully"},
      {"stored NULL refresh",
       "INSERT INTO im_user (id, token, refresh_token, is_init) VALUES ('u1','old',NULL,1)", "t1",
       "", text("t1"), text(""), num(1), "User u1 token info updated successfully"},
      {"stored empty refresh", "INSERT INTO im_user (id, refresh_token) VALUES ('u1','')", "t1", "",
       text("t1"), text(""), num(0), "User u1 token info updated successfully"},
      {"new refresh replaces", "INSERT INTO im_user (id, refresh_token) VALUES ('u1','r0')", "t1",
       "r1", text("t1"), text("r1"), num(0), "User u1 token info updated successfully"},
      {"empty access token stored as empty",
       "INSERT INTO im_user (id, token, refresh_token) VALUES ('u1','old','r0')", "", "", text(""),
       text("r0"), num(0), "User u1 token info updated successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so a row left by the previous case cannot turn a
    // new-user case into an update.
    ASSERT_TRUE(db.execute("DELETE FROM im_user").ok());
    if (c.setup) {
      ASSERT_TRUE(db.execute(c.setup).ok());
    }
    testing::LogCapture logs;
    auto r = save_user_tokens(db, "u1", c.token, c.refresh);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(column("u1", "token"), c.want_token);
    EXPECT_EQ(column("u1", "refresh_token"), c.want_refresh);
    EXPECT_EQ(column("u1", "is_init"), c.want_is_init);
    // name is never set by a save, so it must stay at the empty SqlValue.
    EXPECT_EQ(column("u1", "name"), kNull);
    EXPECT_TRUE(logs.has(c.log));
  }
}

// Six threads save the same new uid at once, and only thread 0 passes a refresh token. Every save
// must succeed, and exactly one row must remain, marked as a new user with is_init 1.
TEST_F(UserRepositoryTest, ConcurrentFirstSavesDoNotFailOnTheKey) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop variable changes before the thread reads it.
    threads.emplace_back([&, i] {
      if (!save_user_tokens(db, "fresh", "t" + std::to_string(i), i == 0 ? "r0" : "").ok())
        ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = db.query_one("SELECT count(*) AS n FROM im_user");
  EXPECT_EQ(std::get<std::int64_t>(*(*n)->find("n")), 1);
  EXPECT_EQ(column("fresh", "is_init"), num(1));
}

TEST_F(UserRepositoryTest, SaveUserTokensReportsAFailedLookup) {
  // With the table gone, the first lookup fails. Its database error text is returned unchanged,
  // logged with a prefix, and wrapped by AppError::database with its own prefix.
  ASSERT_TRUE(db.execute("DROP TABLE im_user").ok());
  testing::LogCapture logs;
  auto r = save_user_tokens(db, "u1", "t", "r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "Query Error: error returned from database: (code: 1) no such table: im_user");
  EXPECT_TRUE(logs.has("Failed to query user for token update: " + r.error().text));
  EXPECT_EQ(AppError::database(r.error()).text(), "Database error: " + r.error().text);
}

TEST_F(UserRepositoryTest, InsertFindAndLastOptTime) {
  auto none = find_user_by_id(db, "u1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(insert_user(db, "u1").ok());
  // A second insert of the same id fails with SQLite's UNIQUE constraint error, passed through as
  // text.
  auto dup = insert_user(db, "u1");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text,
            "Execution Error: error returned from database: (code: 1555) UNIQUE constraint failed: "
            "im_user.id");

  ASSERT_TRUE(save_user_tokens(db, "u1", "tok", "ref").ok());
  // These columns are changed directly so the later checks show that the last_opt_time update
  // leaves them as they were.
  ASSERT_TRUE(db.execute("UPDATE im_user SET is_init = 0, num = 7").ok());
  auto user = find_user_by_id(db, "u1");
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_EQ((*user)->name, std::nullopt);
  ASSERT_TRUE(update_user_last_opt_time_row(db, **user, 1700000000123).ok());
  EXPECT_EQ(column("u1", "last_opt_time"), num(1700000000123));
  EXPECT_EQ(column("u1", "token"), text("tok"));
  EXPECT_EQ(column("u1", "refresh_token"), text("ref"));
  EXPECT_EQ(column("u1", "is_init"), num(0));
  EXPECT_EQ(column("u1", "num"), num(7));

  // A copy whose id has no row: the update matches nothing and is reported as an error rather than
  // as success.
  auto missing = **user;
  missing.id = "ghost";
  auto r = update_user_last_opt_time_row(db, missing, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "None of the records are updated");
}

}  // namespace
}  // namespace zephyn::repository
