// zephyn-headless against the fake backend: sign in, then call the backend through
// im_request_command, over the program's JSON-lines protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "support/fake_backend.h"
#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Login and message-page paths that the fake backend answers; later checks count the requests sent
// to these same paths.
constexpr const char* kLogin = "/oauth/anyTenant/login";
constexpr const char* kPage = "/im/chat/msg/page";

class HeadlessLogin : public ::testing::Test {
 protected:
  HeadlessLogin() { program_.write("resources/configuration/base.yaml", kBaseSettings); }

  // The test settings must point at backend.base_url() before start_ready launches the program;
  // `extra` holds environment variables for that launch only.
  std::unique_ptr<HeadlessClient> start(const FakeBackend& backend,
                                        const std::map<std::string, std::string>& extra = {}) {
    program_.write("resources/configuration/test.yaml", test_settings(backend.base_url()));
    return program_.start_ready(extra);
  }

  static json login_args() { return password_login_args(); }

  HeadlessProgram program_{"zephyn-login-headless"};
  // Members are set up in declaration order, so root_ can read program_ here; moving it above
  // program_ would read an object not yet built.
  const fs::path root_ = program_.root();
};

TEST_F(HeadlessLogin, SignsInThenCallsTheBackendWithTheNewToken) {
  FakeBackend backend;
  // The sign-in reply for "u1" is expected to give token T-u1 and refresh token R-u1, as the
  // checks below show.
  backend.on("POST", kLogin, login_reply("u1"));
  backend.on("GET", kPage, ScriptedReply::envelope(200, json{{"list", json::array()}}));
  auto app = start(backend);

  // invoke_raw keeps the reply line as text, so the match also pins the order of keys in the JSON.
  const std::string login = app->invoke_raw("login_command", login_args());
  EXPECT_NE(
      login.find(
          R"("ok":{"token":"T-u1","client":"pc","refreshToken":"R-u1","uid":"u1","expire":"7d"})"),
      std::string::npos)
      << login;
  // The sign-in answered only after its message synchronisation, made with the new token.
  auto synced = backend.requests_to("/im/chat/msg/list");
  // Stops here if nothing synced, so synced[0] below is never read from an empty list.
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced[0].header("token"), "T-u1");
  // get_user_tokens must hand back the same pair the sign-in produced.
  const std::string tokens = app->invoke_raw("get_user_tokens");
  EXPECT_NE(tokens.find(R"("ok":{"token":"T-u1","refreshToken":"R-u1"})"), std::string::npos)
      << tokens;

  // The key "getMsgPage" reaches kPage, and the params become the query string "roomId=1", as
  // checked against sent_page below.
  auto page =
      app->invoke("im_request_command", json{{"url", "getMsgPage"}, {"params", {{"roomId", "1"}}}});
  EXPECT_EQ(page["ok"], (json{{"list", json::array()}})) << page.dump();

  auto sent_login = backend.requests_to(kLogin);
  ASSERT_EQ(sent_login.size(), 1u);
  EXPECT_EQ(sent_login[0].header("Authorization"), "aWQ6c2VjcmV0");  // Base64 of id:secret
  EXPECT_EQ(json::parse(sent_login[0].body)["account"], "alice");
  auto sent_page = backend.requests_to(kPage);
  ASSERT_EQ(sent_page.size(), 1u);
  EXPECT_EQ(sent_page[0].query, "roomId=1");
  EXPECT_EQ(sent_page[0].header("token"), "T-u1");
  // The sign-in opens a per-user database whose file name carries the uid, here db_u1.sqlite.
  EXPECT_TRUE(fs::exists(root_ / "data/com.zephyn.pc/db_u1.sqlite"));
  // finish ends the program and gives its exit status; 0 means a clean shutdown.
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessLogin, CredentialsFromTheEnvironmentWin) {
  FakeBackend backend;
  // An envelope with no data makes the login reply "ok": null, which is checked below.
  backend.on("POST", kLogin, ScriptedReply::envelope(200));
  auto app = start(backend, {{"ZEPHYN_IM_BASIC_AUTH", "env-id:env-secret"}});
  auto login = app->invoke("login_command", login_args());
  EXPECT_TRUE(login.contains("ok") && login["ok"].is_null()) << login.dump();
  auto sent = backend.requests_to(kLogin);
  ASSERT_EQ(sent.size(), 1u);
  // This header differs from the one the settings produce in the first test, so the value sent
  // came from ZEPHYN_IM_BASIC_AUTH.
  EXPECT_EQ(sent[0].header("Authorization"), "ZW52LWlkOmVudi1zZWNyZXQ=");
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessLogin, ArgumentsAreCheckedBeforeAnythingIsSent) {
  FakeBackend backend;
  auto app = start(backend);
  json no_async = login_args();
  no_async["data"].erase("asyncData");
  json null_auto = login_args();
  null_auto["data"]["isAutoLogin"] = nullptr;
  // Each case is a command, its arguments and the error text expected; two login cases break one
  // field each of an otherwise valid argument set.
  const std::tuple<const char*, json, const char*> cases[] = {
      {"login_command", no_async,
       "invalid args `data` for command `login_command`: missing field `asyncData`"},
      {"login_command", null_auto,
       "invalid args `data` for command `login_command`: invalid type: null, expected a boolean"},
      {"update_token", json{{"req", {{"uid", "u"}, {"token", "t"}}}},
       "invalid args `req` for command `update_token`: missing field `refreshToken`"},
      {"im_request_command", json::object(), "missing required key url"},
      {"im_request_command", json{{"url", 1}},
       "invalid args `url` for command `im_request_command`: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& [cmd, args, error] : cases) {
    auto reply = app->invoke(cmd, args);
    // A missing key's wording is the argument helper's; the rest is exact.
    const std::string text = reply.value("error", "");
    // Passes on an exact match or when the reply ends with the expected text, so extra wording in
    // front of the message is tolerated.
    EXPECT_TRUE(text == error || (text.find(error) != std::string::npos && text.ends_with(error)))
        << reply.dump();
  }
  // No request at all reached the backend, so every argument check ran before sending.
  EXPECT_EQ(backend.request_count(), 0u);
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessLogin, SignInErrorOfASignedInUserRaisesReloginWhereTheWindowsAre) {
  FakeBackend backend;
  backend.on("POST", kLogin,
             ScriptedReply::envelope(200, json{{"token", "T"},
                                               {"client", ""},
                                               {"refreshToken", "R"},
                                               {"uid", "u1"},
                                               {"expire", ""}}));
  // Every page call gets 401, so each loop step below ends in a sign-in failure.
  backend.on("GET", kPage, ScriptedReply::envelope(401, std::nullopt, "expired"));
  auto app = start(backend);
  ASSERT_TRUE(app->invoke("login_command", login_args()).contains("ok"));

  // Scans every output line so far, so the list grows across steps and must equal the whole
  // expected history.
  auto relogin_targets = [&] {
    std::vector<std::string> targets;
    for (const auto& line : app->lines()) {
      if (line.value("event", "") == "relogin") targets.push_back(line.value("target", ""));
    }
    return targets;
  };
  // ASSERT inside the lambda returns only from the lambda; the windows are hidden and made through
  // the control channel.
  auto create = [&](const char* label) {
    auto made = app->control(
        "create_window", json{{"options", {{"label", label}, {"url", "/"}, {"visible", false}}}});
    ASSERT_EQ(made["ok"], label) << made.dump();
  };
  // Neither window: every window; then "mobile-home"; then "home", which comes first.
  const std::vector<std::pair<const char*, std::string>> steps = {
      {nullptr, "*"}, {"mobile-home", "mobile-home"}, {"home", "home"}};
  std::vector<std::string> expected;
  for (const auto& [window, target] : steps) {
    if (window) create(window);
    auto page = app->invoke("im_request_command", json{{"url", "getMsgPage"}});
    // The error is the program's own fixed text, not the backend's "expired".
    EXPECT_EQ(page["error"], "请重新登录") << page.dump();
    expected.push_back(target);
    // The event is written before the reply, so it is in by now.
    EXPECT_EQ(relogin_targets(), expected);
  }
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessLogin, HttpsBackendTrustedThroughTheCaBundleVariable) {
  FakeBackend backend(FakeBackend::Options{.tls = true});
  backend.on("GET", kPage, ScriptedReply::envelope(200, json("over tls")));
  // CURL_CA_BUNDLE names the backend's CA file, so the program's HTTP client can verify the test
  // certificate over TLS.
  auto app = start(backend, {{"CURL_CA_BUNDLE", backend.ca_file()->string()}});
  auto page = app->invoke("im_request_command", json{{"url", "getMsgPage"}});
  EXPECT_EQ(page["ok"], "over tls") << page.dump();
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace zephyn::testing
