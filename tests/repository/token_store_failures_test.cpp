// The token store's writes on a real file: a refused write is logged with its step and returned
// unchanged, and the stored row keeps its tokens.
#include <gtest/gtest.h>

#include "migration/src/lib.h"
#include "repository/db_fixture.h"
#include "repository/im_user_repository.h"

namespace zephyn::repository {
namespace {

// The text a trigger's RAISE(ABORT) comes back as; 1811 is SQLite's code for a refusal by a
// trigger.
constexpr const char* kRefused =
    "Execution Error: error returned from database: (code: 1811) refused";

TEST(TokenStoreFailures, RefusedWritesAreLoggedAndReturned) {
  // With no setup row, save_user_tokens takes the insert path. With a stored u1 row, it takes the
  // update path.
  struct Case {
    const char* name;
    const char* setup;  // a stored row, or nullptr
    const char* trigger;
    const char* log;
  };
  const Case cases[] = {
      {"insert of a new user", nullptr,
       "CREATE TRIGGER refuse BEFORE INSERT ON im_user BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "Failed to create user with token info: "},
      {"update of a stored user",
       "INSERT INTO im_user (id, token, refresh_token) VALUES ('u1', 'old', 'r0')",
       "CREATE TRIGGER refuse BEFORE UPDATE ON im_user BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "Failed to update user token info: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and file, so a trigger from one case cannot reach the next.
    testing::TempDir dir;
    auto db = testing::open_db(dir.path() / "db.sqlite");
    ASSERT_TRUE(migration::apply_pending_migrations(db).ok());
    if (c.setup) {
      ASSERT_TRUE(db.execute(c.setup).ok());
    }
    ASSERT_TRUE(db.execute(c.trigger).ok());

    // Collects what is logged from here on, during the save only.
    testing::LogCapture logs;
    auto r = save_user_tokens(db, "u1", "t1", "r1");
    ASSERT_FALSE(r.ok());
    // The database error comes back unchanged, while the log line adds the step's prefix to the
    // same text.
    EXPECT_EQ(r.error().text, kRefused);
    EXPECT_TRUE(logs.has(std::string(c.log) + kRefused));
    // Neither success message is logged when the write is refused.
    EXPECT_FALSE(logs.has("New user u1 created with token info"));
    EXPECT_FALSE(logs.has("User u1 token info updated successfully"));

    auto stored = db.query_all("SELECT token, refresh_token FROM im_user");
    ASSERT_TRUE(stored.ok());
    // The stored row keeps its old tokens. Without one, the refused insert leaves the table empty.
    if (c.setup) {
      ASSERT_EQ(stored->size(), 1u);
      EXPECT_EQ(std::get<std::string>(*(*stored)[0].find("token")), "old");
      EXPECT_EQ(std::get<std::string>(*(*stored)[0].find("refresh_token")), "r0");
    } else {
      EXPECT_TRUE(stored->empty());
    }
  }
}

}  // namespace
}  // namespace zephyn::repository
