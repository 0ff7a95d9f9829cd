// Sign-in by account and from stored tokens, and the token commands, against the fake
// backend with a recording message initialisation.
#include "command/user_command.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "command_fixture.h"
#include "shell/ipc.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using Json = nlohmann::json;
using testing::LogCapture;
using testing::ScriptedReply;

constexpr const char* kLogin = "/oauth/anyTenant/login";
constexpr const char* kRefresh = "/oauth/anyTenant/refresh";
constexpr const char* kCheck = "/oauth/check";

// The arguments one call to message initialisation received.
struct InitCall {
  std::string uid;
  std::optional<std::string> client_token;
  std::string db_file;
  bool async_data;
  bool force;
};

class Login : public testing::CommandFixture {
 protected:
  LoginEnvironment env() {
    LoginEnvironment e;
    e.switch_env = switch_env_;
    // Records the uid, the client's access token at call time, the database file name and both
    // flags. It fails with a fixed message when init_fails_ is set.
    e.init_messages = [this](std::string uid, im_request_client::ImRequestClient&,
                             const session::Credentials& credentials,
                             const configuration::DatabaseConnection& db, bool async_data,
                             bool force) -> Awaitable<AppResult<void>> {
      calls_.push_back(
          {uid, credentials.pair().first, db.path().filename().string(), async_data, force});
      if (init_fails_) co_return Err(AppError::wrapped("Failed to fetch all messages: boom"));
      co_return AppResult<void>{};
    };
    return e;
  }
  CommandResult login(const char* request_json) {
    auto req = json::decode<model::LoginReq>(Json::parse(request_json));
    EXPECT_TRUE(req.ok()) << req.error();
    return run(run_login(data_, *req, env()));
  }
  // Tokens are derived from the uid: for example, "u1" gives "T-u1" and "R-u1".
  static ScriptedReply login_reply(const std::string& uid) {
    return ScriptedReply::envelope(200, Json{{"token", "T-" + uid},
                                             {"client", "pc"},
                                             {"refreshToken", "R-" + uid},
                                             {"uid", uid},
                                             {"expire", "7d"}});
  }

  std::vector<InitCall> calls_;
  bool init_fails_ = false;
};

constexpr const char* kManual =
    R"({"grantType":"password","systemType":"2","deviceType":"PC","clientId":"c","account":"alice",)"
    R"("password":"pw","asyncData":true})";

TEST_F(Login, ByAccountSignsInEverywhereThenInitialisesMessages) {
  backend_.enqueue("POST", kLogin, login_reply("u1"));
  auto got = login(kManual);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(shell::write_json(*got),
            R"({"token":"T-u1","client":"pc","refreshToken":"R-u1","uid":"u1","expire":"7d"})");

  // The pair is installed in the client, the session and the token owner. The current file
  // switches to db_u1.sqlite, and the pair is stored there, before a single initialisation call.
  EXPECT_EQ(client_tokens(),
            std::make_pair(std::optional<std::string>("T-u1"), std::optional<std::string>("R-u1")));
  EXPECT_EQ(token_owner(), "u1");
  auto s = session();
  EXPECT_EQ(s.uid, "u1");
  EXPECT_EQ(s.token, "T-u1");
  EXPECT_EQ(s.refresh_token, "R-u1");
  EXPECT_EQ(current_db_file(), "db_u1.sqlite");
  EXPECT_EQ(stored_tokens("u1"),
            std::make_pair(std::optional<std::string>("T-u1"), std::optional<std::string>("R-u1")));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].uid, "u1");
  EXPECT_EQ(calls_[0].client_token, "T-u1");
  EXPECT_EQ(calls_[0].db_file, "db_u1.sqlite");
  EXPECT_TRUE(calls_[0].async_data);
  EXPECT_FALSE(calls_[0].force);

  auto sent = backend_.requests_to(kLogin);
  ASSERT_EQ(sent.size(), 1u);
  // The sign-in request carries a fixed Authorization value and a JSON content type.
  EXPECT_EQ(sent[0].header("Authorization"), "Y2xpZW50OnNlY3JldA==");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(Login, ByAccountStopsEarlyWithoutARecordOrOnFailure) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<std::string> error;  // nullopt: answers null
  };
  // A null data answers null without signing in. A failure code returns its msg, or a fixed text
  // for 401. A numeric expire fails to decode. In every case the start-up file stays current and
  // no state is installed.
  const Case cases[] = {
      {"null data", ScriptedReply::envelope(200, Json(nullptr)), std::nullopt},
      {"wrong password", ScriptedReply::envelope(500, std::nullopt, "账号或密码错误"),
       "账号或密码错误"},
      {"sign-in required", ScriptedReply::envelope(401), "请重新登录"},
      {"numeric expire",
       ScriptedReply::envelope(
           200,
           Json{
               {"token", "T"}, {"client", ""}, {"refreshToken", "R"}, {"uid", "u"}, {"expire", 1}}),
       "network_error: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.enqueue("POST", kLogin, c.reply);
    auto got = login(kManual);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(got->is_null());
    }
    EXPECT_EQ(current_db_file(), "db.sqlite");
    EXPECT_EQ(session().uid, "");
    EXPECT_FALSE(client_tokens().first.has_value());
    EXPECT_TRUE(calls_.empty());
  }
}

// An empty uid selects the shared db.sqlite, and initialisation still runs with the empty uid.
TEST_F(Login, EmptyUidUsesTheSharedFile) {
  backend_.enqueue("POST", kLogin, login_reply(""));
  auto got = login(kManual);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(current_db_file(), "db.sqlite");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].uid, "");
}

// Initialisation fails after the switch and the token save, so its error is returned while the
// sign-in state stays in place.
TEST_F(Login, FailedMessageInitialisationFailsTheSignInButLeavesItInPlace) {
  init_fails_ = true;
  backend_.enqueue("POST", kLogin, login_reply("u1"));
  auto got = login(kManual);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Failed to fetch all messages: boom");
  EXPECT_EQ(session().uid, "u1");
  EXPECT_EQ(client_tokens().first, "T-u1");
  EXPECT_EQ(current_db_file(), "db_u1.sqlite");
  EXPECT_EQ(stored_tokens("u1"),
            std::make_pair(std::optional<std::string>("T-u1"), std::optional<std::string>("R-u1")));
}

TEST_F(Login, WithoutASynchroniserTheSignInFailsLoudly) {
  backend_.enqueue("POST", kLogin, login_reply("u1"));
  auto req = json::decode<model::LoginReq>(Json::parse(kManual));
  LoginEnvironment e;
  e.switch_env = switch_env_;
  // This initialiser fails every call with the fixed text, which is also logged once.
  e.init_messages = unavailable_message_initializer();  // none handed over
  LogCapture logs;
  auto got = run(run_login(data_, *req, e));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Message synchronisation is not available");
  EXPECT_EQ(logs.count(logging::Level::Error, "Message synchronisation is not available"), 1u);
}

constexpr const char* kAuto =
    R"({"grantType":"","systemType":"","deviceType":"","clientId":"","account":"","password":"",)"
    R"("isAutoLogin":true,"asyncData":false,"uid":"u1"})";

// Stores a pair in u1's own database file, as an earlier sign-in would have.
class AutoLogin : public Login {
 protected:
  // The save takes a string, so a missing refresh token is first stored as "" and then set to NULL
  // by hand.
  void store_for_u1(const std::string& token, const std::optional<std::string>& refresh) {
    auto conn = configuration::connect_database(data_dir_, std::string("u1"));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(migration::apply_pending_migrations(*conn).ok());
    ASSERT_TRUE(repository::save_user_tokens(*conn, "u1", token, refresh.value_or("")).ok());
    if (!refresh) {
      ASSERT_TRUE(
          conn->execute("UPDATE im_user SET refresh_token = NULL WHERE id = ?", {"u1"}).ok());
    }
  }
};

// A non-empty stored refresh token is sent straight to the refresh endpoint, with no check first.
// client and expire answer as empty strings.
TEST_F(AutoLogin, WithStoredRefreshTokenRenewsAtOnce) {
  store_for_u1("T-old", "R-old");
  backend_.enqueue(
      "POST", kRefresh,
      ScriptedReply::envelope(200, Json{{"token", "T-new"}, {"refreshToken", "R-new"}}));
  auto got = login(kAuto);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(shell::write_json(*got),
            R"({"token":"T-new","client":"","refreshToken":"R-new","uid":"u1","expire":""})");
  EXPECT_TRUE(backend_.requests_to(kCheck).empty());
  auto renewal = backend_.requests_to(kRefresh);
  ASSERT_EQ(renewal.size(), 1u);
  EXPECT_EQ(renewal[0].body, R"({"refreshToken":"R-old"})");
  EXPECT_EQ(current_db_file(), "db_u1.sqlite");
  EXPECT_EQ(stored_tokens("u1"), std::make_pair(std::optional<std::string>("T-new"),
                                                std::optional<std::string>("R-new")));
  EXPECT_EQ(session().token, "T-new");
  EXPECT_EQ(token_owner(), "u1");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(calls_[0].async_data);
}

// With an empty refresh token, the stored access token is checked in the token header. The answer
// keeps that token and an empty refresh token.
TEST_F(AutoLogin, WithEmptyRefreshTokenChecksTheStoredAccessToken) {
  store_for_u1("T-stored", "");
  backend_.enqueue("POST", kCheck, ScriptedReply::envelope(200, Json("anything")));
  auto got = login(kAuto);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(shell::write_json(*got),
            R"({"token":"T-stored","client":"","refreshToken":"","uid":"u1","expire":""})");
  auto check = backend_.requests_to(kCheck);
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].header("token"), "T-stored");
  EXPECT_EQ(check[0].body, "{}");
  EXPECT_TRUE(backend_.requests_to(kRefresh).empty());
  EXPECT_EQ(token_owner(), "u1");
}

TEST_F(AutoLogin, FailuresAndTheirAnswers) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::optional<std::string>>> stored;  // nullopt: no row
    std::optional<ScriptedReply> check, refresh;
    bool backend_down = false;
    std::string error;
  };
  const Case cases[] = {
      {"rejected access token, no refresh token",
       std::make_pair("T", std::optional<std::string>("")), ScriptedReply::envelope(401),
       std::nullopt, false, "自动登录失败，请手动登录"},
      {"renewal refused", std::make_pair("T", std::optional<std::string>("R")), std::nullopt,
       ScriptedReply::json(Json{{"success", false}}), false, "自动登录失败，请手动登录"},
      {"backend unreachable", std::make_pair("T", std::optional<std::string>("R")), std::nullopt,
       std::nullopt, true, "网络连接失败，请检查网络后重试"},
      {"no row", std::nullopt, std::nullopt, std::nullopt, false, "自动登录失败，请手动登录"},
      {"null refresh token", std::make_pair("T", std::optional<std::string>()), std::nullopt,
       std::nullopt, false, "自动登录失败，请手动登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) store_for_u1(c.stored->first, c.stored->second);
    if (c.check) backend_.enqueue("POST", kCheck, *c.check);
    if (c.refresh) backend_.enqueue("POST", kRefresh, *c.refresh);
    // Stopping the backend is the third case, but the two later cases fail with the manual-sign-in
    // text rather than the network one, so they send no request.
    if (c.backend_down) backend_.stop();
    auto got = login(kAuto);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(current_db_file(), "db_u1.sqlite") << "the user's database is current even so";
    EXPECT_EQ(session().uid, "");
    EXPECT_TRUE(calls_.empty());
    // The file is removed so the next case starts without any stored row.
    std::filesystem::remove(data_dir_ / "db_u1.sqlite");
  }
}

// Without a uid the request is refused before any switch, so the start-up file stays current.
TEST_F(AutoLogin, WithoutUidIsRefused) {
  auto got = login(
      R"({"grantType":"","systemType":"","deviceType":"","clientId":"","account":"","password":"",)"
      R"("isAutoLogin":true,"asyncData":false})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "自动登录缺少用户ID");
  EXPECT_EQ(current_db_file(), "db.sqlite");
}

// A refresh token left in the client by another account must never renew this user's token.
TEST_F(AutoLogin, CheckNeverRenewsWithAnotherAccountsRefreshToken) {
  // The check answers 406 and a refresh would succeed. The sign-in must still fail, without
  // sending the client's R-other, and the client's token is replaced by the stored one.
  store_for_u1("T-stored", "");
  set_client_tokens("T-other", "R-other");
  backend_.on("POST", kCheck, ScriptedReply::envelope(406));
  backend_.on("POST", kRefresh, ScriptedReply::envelope(200, Json{{"token", "T-hijacked"}}));
  auto got = login(kAuto);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "自动登录失败，请手动登录");
  EXPECT_TRUE(backend_.requests_to(kRefresh).empty());
  EXPECT_EQ(client_tokens().first, "T-stored");
}

class TokenCommands : public testing::CommandFixture {};

// Before any session both tokens answer as empty strings. The log shows only lengths: 12 for
// "secret-token" and 14 for "secret-refresh".
TEST_F(TokenCommands, GetUserTokensRepliesTheSessionPairAndLogsOnlyLengths) {
  auto empty = run(run_get_user_tokens(data_));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(shell::write_json(*empty), R"({"token":"","refreshToken":""})");

  set_session("u1", "secret-token", "secret-refresh");
  LogCapture logs;
  auto got = run(run_get_user_tokens(data_));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(shell::write_json(*got), R"({"token":"secret-token","refreshToken":"secret-refresh"})");
  EXPECT_TRUE(logs.contains("Getting user token info"));
  EXPECT_TRUE(logs.contains(
      "Successfully retrieved user token info: TokenResponse { token_len: 12, refresh_len: 14 }"));
  EXPECT_FALSE(logs.contains("secret-"));
}

TEST_F(TokenCommands, RemoveTokensForgetsOnlyTheClientsPair) {
  set_session("u1", "t", "r");
  set_client_tokens("t", "r");
  // Run twice: a second removal with nothing to remove still answers null.
  for (int i = 0; i < 2; ++i) {
    auto got = run(run_remove_tokens(data_));
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->is_null());
  }
  EXPECT_EQ(client_tokens(),
            std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_EQ(token_owner(), "");
  auto kept = run(run_get_user_tokens(data_));
  // The session keeps its pair after the client's is removed.
  EXPECT_EQ(shell::write_json(*kept), R"({"token":"t","refreshToken":"r"})");
}

TEST_F(TokenCommands, UpdateTokenInstallsThePairInAllThreeHomes) {
  struct Case {
    const char* name;
    model::UpdateUserTokenRequest req;
    std::string session_refresh, client_refresh, stored_refresh;  // before
    std::string expect_session_refresh;
    std::optional<std::string> expect_client_refresh;
    std::string expect_stored_refresh;
  };
  // An empty refresh token in the request takes the session's. If that is empty too, the session
  // stays empty, while the client and the row keep their own refresh tokens.
  const Case cases[] = {
      {"new pair", {"u1", "T1", "R1"}, "r-s", "r-c", "r-db", "R1", "R1", "R1"},
      {"empty refresh takes the session's",
       {"u1", "T1", ""},
       "r-s",
       "r-c",
       "r-db",
       "r-s",
       "r-s",
       "r-s"},
      {"empty refresh, none in the session: client and row keep theirs",
       {"u1", "T1", ""},
       "",
       "r-c",
       "r-db",
       "",
       "r-c",
       "r-db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session belongs to u0 beforehand; the command moves it to u1.
    set_session("u0", "t-s", c.session_refresh);
    set_client_tokens("t-c", c.client_refresh);
    store_tokens("u1", "t-db", c.stored_refresh);
    auto got = run(run_update_token(data_, c.req));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->is_null());
    auto s = session();
    EXPECT_EQ(s.uid, "u1");
    EXPECT_EQ(s.token, "T1");
    EXPECT_EQ(s.refresh_token, c.expect_session_refresh);
    EXPECT_EQ(client_tokens().first, "T1");
    EXPECT_EQ(client_tokens().second, c.expect_client_refresh);
    EXPECT_EQ(token_owner(), "u1");
    EXPECT_EQ(stored_tokens("u1"),
              std::make_pair(std::optional<std::string>("T1"),
                             std::optional<std::string>(c.expect_stored_refresh)));
  }
}

TEST_F(TokenCommands, UpdateTokenWithEmptyTokenAndForAnotherUser) {
  set_session("u0", "t", "r");
  // An empty token is accepted and installed as empty text, and the row is written for the other
  // user.
  auto got = run(run_update_token(data_, {"other", "", "R"}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(session().token, "");
  EXPECT_EQ(client_tokens().first, std::optional<std::string>(""));
  EXPECT_EQ(token_owner(), "other");
  // The current database (the start-up one here) gets the row of that other user.
  EXPECT_EQ(stored_tokens("other"),
            std::make_pair(std::optional<std::string>(""), std::optional<std::string>("R")));
}

TEST_F(TokenCommands, UpdateTokenArgumentNeedsEveryKey) {
  // Decodes the argument named req of the update_token command; a missing refreshToken gives the
  // message below.
  auto refused = json::arg<model::UpdateUserTokenRequest>(
      Json{{"req", {{"uid", "u"}, {"token", "t"}}}}, "update_token", "req");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "invalid args `req` for command `update_token`: missing field `refreshToken`");
}

}  // namespace
}  // namespace zephyn::command
