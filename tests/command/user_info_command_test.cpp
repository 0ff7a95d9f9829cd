// The user's own im_user row: created when missing, stamped with the latest activity.
#include "command/user_info_command.h"

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "shell/ipc.h"

namespace zephyn::command {
namespace {

// The fixture turns each command and each read into a one-line call; every helper reaches the
// database through data_.db->try_read().
class UserInfo : public testing::CommandFixture {
 protected:
  CommandResult save(const std::string& uid) {
    return run(run_save_user_info(data_, SaveUserInfoRequest{uid}));
  }
  CommandResult stamp() { return run(run_update_user_last_opt_time(data_)); }
  // Returns nullopt when no row has this id, which the empty-session case relies on; a failed
  // query is reported through the EXPECT.
  std::optional<entity::im_user::Model> user(const std::string& id) {
    auto db = data_.db->try_read();
    auto row = repository::find_user_by_id(**db, id);
    EXPECT_TRUE(row.ok());
    return *row;
  }
  // Returns void because gtest's ASSERT_TRUE can only be used in a function returning void; a
  // failing statement is printed with the message.
  void exec(const std::string& sql) {
    auto db = data_.db->try_read();
    ASSERT_TRUE((*db)->execute(sql, {}).ok()) << sql;
  }
  // Wall-clock milliseconds since the epoch, the same unit last_opt_time is expected to hold, so
  // the stamp can be bracketed between two readings.
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(UserInfo, SaveCreatesAMissingRowMarkedForInitialisationAndLeavesAnExistingOne) {
  // The empty id is included to show it is stored as an ordinary key, not refused or turned into
  // null.
  for (const std::string uid : {"u1", "someone-else", ""}) {
    SCOPED_TRACE(uid);
    auto got = save(uid);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(shell::write_json(*got), "null");
    auto row = user(uid);
    ASSERT_TRUE(row.has_value());
    entity::im_user::Model expected;
    expected.id = uid;
    expected.is_init = true;
    EXPECT_EQ(*row, expected) << "every other column null";
  }

  // Clearing is_init and setting a name makes the row differ from what a fresh insert would
  // produce, so seeing both values unchanged proves the second save did not rewrite it.
  exec("UPDATE im_user SET is_init = 0, name = 'kept' WHERE id = 'u1'");
  ASSERT_TRUE(save("u1").ok());
  EXPECT_FALSE(user("u1")->is_init);
  EXPECT_EQ(user("u1")->name, std::optional<std::string>("kept"));
}

TEST_F(UserInfo, TwoFirstSavesForOneUserBothSucceed) {
  // start launches both commands before either result is awaited, so both can find no row and both
  // take the insert path; neither may fail on the duplicate.
  auto a = start(run_save_user_info(data_, SaveUserInfoRequest{"u7"}));
  auto b = start(run_save_user_info(data_, SaveUserInfoRequest{"u7"}));
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  // The insert both fall back on when each found no row.
  auto db = data_.db->try_read();
  EXPECT_TRUE(repository::insert_user_if_absent(**db, "u7").ok());
  // With is_init cleared, a second insert that replaced the row would set it back to true; the row
  // staying false shows that insert_user_if_absent leaves an existing row alone.
  ASSERT_TRUE((*db)->execute("UPDATE im_user SET is_init = 0 WHERE id = 'u7'", {}).ok());
  EXPECT_TRUE(repository::insert_user_if_absent(**db, "u7").ok());
  EXPECT_FALSE(user("u7")->is_init);
}

TEST_F(UserInfo, StampWritesMillisecondsIntoTheSignedInUsersRowOnly) {
  // u1 gets its token row from store_tokens, while u2 is a separate row whose last_opt_time must
  // stay null after the stamp.
  store_tokens("u1", "T1", "R1");
  ASSERT_TRUE(save("u2").ok());
  set_session("u1", "T1", "R1");
  const auto before = now_ms();
  auto got = stamp();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(shell::write_json(*got), "null");
  auto row = user("u1");
  ASSERT_TRUE(row && row->last_opt_time);
  EXPECT_GE(*row->last_opt_time, before);
  EXPECT_LE(*row->last_opt_time, now_ms());
  // A present-day count in milliseconds has 13 digits, where a seconds count has 10, so this
  // catches a stamp written in the wrong unit.
  EXPECT_EQ(std::to_string(*row->last_opt_time).size(), 13u);
  // The token columns and is_init set earlier survive the stamp.
  EXPECT_EQ(row->token, std::optional<std::string>("T1"));
  EXPECT_EQ(row->refresh_token, std::optional<std::string>("R1"));
  EXPECT_TRUE(row->is_init);
  EXPECT_EQ(user("u2")->last_opt_time, std::nullopt);

  // Nobody signed in and no row with the empty id: nothing is written.
  set_session("", "", "");
  EXPECT_TRUE(stamp().ok());
  EXPECT_FALSE(user("").has_value());
}

TEST_F(UserInfo, DatabaseFailuresNameTheStep) {
  set_session("u1", "", "");
  // Renaming the table makes every query on im_user fail, so both commands fail at their first
  // lookup; rfind(prefix, 0) == 0 tests that the error begins with the prefix.
  exec("ALTER TABLE im_user RENAME TO gone");
  auto saved = save("u1");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("Failed to query user: ", 0), 0u) << saved.error();
  auto stamped = stamp();
  ASSERT_FALSE(stamped.ok());
  EXPECT_EQ(stamped.error().rfind("Failed to query user: ", 0), 0u) << stamped.error();
}

}  // namespace
}  // namespace zephyn::command
