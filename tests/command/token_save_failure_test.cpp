// What the sign-in and token paths do when their database steps fail: the user's token row
// cannot be read or written (a database whose im_user table is gone; the migrations are
// already recorded, so a switch does not bring it back), or the switch itself fails.
#include <gtest/gtest.h>

#include "base/json.h"
#include "command/request_command.h"
#include "command/user_command.h"
#include "command_fixture.h"
#include "session/token_store.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using Json = nlohmann::json;
using logging::Level;
using testing::LogCapture;
using testing::ScriptedReply;

// The SQLite message fragment expected once im_user has been dropped.
constexpr const char* kNoTable = "no such table: im_user";

class TokenSaveFailure : public testing::CommandFixture {
 protected:
  // Drops the table from the current database, the start-up file, which is the one paths that
  // store into the current database write to.
  void drop_current_user_table() {
    auto db = data_.db->try_read();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->execute("DROP TABLE im_user", {}).ok());
  }
  // u1's own file, migrated and then without its user table (optionally after storing a pair).
  void break_u1_database() {
    // Opens u1's own file in the data directory. Migrating before the drop records the migrations,
    // so a later switch to this file finds nothing pending and the table stays gone.
    auto conn = configuration::connect_database(data_dir_, std::string("u1"));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(migration::apply_pending_migrations(*conn).ok());
    ASSERT_TRUE(conn->execute("DROP TABLE im_user", {}).ok());
  }
  LoginEnvironment env() {
    LoginEnvironment e;
    e.switch_env = switch_env_;
    // Counts its calls and always succeeds, so any failure seen comes from the token or database
    // steps.
    e.init_messages = [this](std::string, im_request_client::ImRequestClient&,
                             const session::Credentials&, const configuration::DatabaseConnection&,
                             bool, bool) -> Awaitable<AppResult<void>> {
      ++init_calls_;
      co_return AppResult<void>{};
    };
    return e;
  }
  CommandResult login(const char* request_json) {
    auto req = json::decode<model::LoginReq>(Json::parse(request_json));
    EXPECT_TRUE(req.ok()) << req.error();
    return run(run_login(data_, *req, env()));
  }
  int init_calls_ = 0;
};

TEST_F(TokenSaveFailure, PersistingARenewedPairLogsTheFailureAndGoesNoFurther) {
  drop_current_user_table();
  set_client_tokens("secret-a1", "secret-r1");
  LogCapture logs;
  // hand_over must yield a pair owned by u1 before it can be stored.
  auto pair = data_.credentials->hand_over({"secret-a0", "secret-r0"}, "u1");
  ASSERT_TRUE(pair.has_value());
  (void)run(session::store_token_pair(*data_.db, *pair, session::TokenReport::Logged));
  // The warning carries the uid and the database error, including the missing-table text, but
  // never a token value.
  EXPECT_EQ(logs.count(Level::Warn,
                       "[TOKEN_PERSIST] FAILED: error saving tokens for uid u1: Database error: "),
            1u);
  EXPECT_EQ(logs.count(Level::Warn, kNoTable), 1u);
  EXPECT_FALSE(logs.contains("[TOKEN_PERSIST] SUCCESS"));
  EXPECT_FALSE(logs.contains("secret-"));
}

// The first request gets 406, so the client renews with r0 and retries. The renewed pair stays in
// the client although storing it fails, and the retried call returns the data.
TEST_F(TokenSaveFailure, GenericCommandAnswersDataWhenTheRenewedPairCannotBeStored) {
  drop_current_user_table();
  set_session("u1", "t0", "r0");
  set_client_tokens("t0", "r0");
  backend_.enqueue("GET", "/im/chat/msg/page", ScriptedReply::envelope(406));
  backend_.enqueue("POST", "/oauth/anyTenant/refresh",
                   ScriptedReply::envelope(200, Json{{"token", "t1"}, {"refreshToken", "r1"}}));
  backend_.enqueue("GET", "/im/chat/msg/page", ScriptedReply::envelope(200, Json("ok")));
  // Its first function returns false for any text.
  ReloginSink none{[](std::string_view) { return false; }, [](std::optional<std::string_view>) {}};
  auto got = run(run_im_request(data_, "getMsgPage", std::nullopt, std::nullopt, none));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, Json("ok"));
  EXPECT_EQ(client_tokens(),
            std::make_pair(std::optional<std::string>("t1"), std::optional<std::string>("r1")));
}

// The session and the client receive the pair before the row is written, so a failed write leaves
// them changed.
TEST_F(TokenSaveFailure, UpdateTokenRepliesTheDatabaseErrorAfterInstallingThePair) {
  drop_current_user_table();
  auto got = run(run_update_token(data_, {"u1", "T1", "R1"}));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("Database error: ")) << got.error();
  EXPECT_NE(got.error().find(kNoTable), std::string::npos) << got.error();
  // Not undone.
  EXPECT_EQ(session().uid, "u1");
  EXPECT_EQ(session().token, "T1");
  EXPECT_EQ(client_tokens(),
            std::make_pair(std::optional<std::string>("T1"), std::optional<std::string>("R1")));
}

constexpr const char* kManual =
    R"({"grantType":"password","systemType":"2","deviceType":"PC","clientId":"c","account":"alice",)"
    R"("password":"pw","asyncData":true})";
constexpr const char* kAuto =
    R"({"grantType":"","systemType":"","deviceType":"","clientId":"","account":"","password":"",)"
    R"("isAutoLogin":true,"asyncData":false,"uid":"u1"})";

// The backend accepts the sign-in and the switch to db_u1.sqlite happens, but saving the tokens
// fails. The error is returned before message initialisation, with the new pair kept in session
// and client.
TEST_F(TokenSaveFailure, SignInByAccountFailsWithTheDatabaseErrorBeforeInitialisingMessages) {
  break_u1_database();
  backend_.enqueue("POST", "/oauth/anyTenant/login",
                   ScriptedReply::envelope(200, Json{{"token", "T"},
                                                     {"client", "pc"},
                                                     {"refreshToken", "R"},
                                                     {"uid", "u1"},
                                                     {"expire", "7d"}}));
  auto got = login(kManual);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("Database error: ")) << got.error();
  EXPECT_NE(got.error().find(kNoTable), std::string::npos) << got.error();
  EXPECT_EQ(init_calls_, 0);
  EXPECT_EQ(current_db_file(), "db_u1.sqlite");
  EXPECT_EQ(session().uid, "u1");
  EXPECT_EQ(client_tokens(),
            std::make_pair(std::optional<std::string>("T"), std::optional<std::string>("R")));
}

// Reading u1's token row fails. The error is logged, the fixed text asking for a manual sign-in is
// returned, and no request is sent.
TEST_F(TokenSaveFailure, AutomaticSignInWithAnUnreadableTokenRowAsksForAManualSignIn) {
  break_u1_database();
  LogCapture logs;
  auto got = login(kAuto);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "自动登录失败，请手动登录");
  EXPECT_EQ(logs.count(Level::Error, "Failed to query user tokens: "), 1u);
  EXPECT_EQ(logs.count(Level::Error, kNoTable), 1u);
  EXPECT_EQ(backend_.request_count(), 0u);
  EXPECT_EQ(current_db_file(), "db_u1.sqlite");
  EXPECT_EQ(init_calls_, 0);
}

// A switch that fails before its swap: the sign-in answers its text and goes no further.
TEST_F(TokenSaveFailure, FailedDatabaseSwitchStopsBothWaysOfSigningIn) {
  // Loading settings fails, so the switch stops before it changes the current file.
  switch_env_.load_settings = [] {
    return AppResult<void>(Err(AppError::wrapped("Failed to load configuration: bad")));
  };
  backend_.on("POST", "/oauth/anyTenant/login",
              ScriptedReply::envelope(200, Json{{"token", "T"},
                                                {"client", "pc"},
                                                {"refreshToken", "R"},
                                                {"uid", "u1"},
                                                {"expire", "7d"}}));
  struct Case {
    const char* name;
    const char* request;
    std::optional<std::string> client_token_after;  // the manual way keeps the new pair
    std::size_t requests;
  };
  // The manual way has already sent its one sign-in request and put T in the client. The automatic
  // way sends nothing and leaves the client token unset.
  const Case cases[] = {
      {"by account", kManual, "T", 1},
      {"from stored tokens", kAuto, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Client tokens and the request log are reset so each case's counts stand alone.
    set_client_tokens(std::nullopt, std::nullopt);
    backend_.clear_requests();
    auto got = login(c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Failed to load configuration: bad");
    EXPECT_EQ(backend_.request_count(), c.requests);
    EXPECT_EQ(client_tokens().first, c.client_token_after);
    EXPECT_EQ(current_db_file(), "db.sqlite");
    EXPECT_EQ(session().uid, "");
    EXPECT_FALSE(stored_tokens("u1").has_value());
    EXPECT_EQ(init_calls_, 0);
  }
}

}  // namespace
}  // namespace zephyn::command
