// The sign-in request: its exact body and headers, and how its reply is read.
#include "im_request_client/login_request.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "session/credentials.h"
#include "support/fake_backend.h"

namespace zephyn::im_request_client {
namespace {

using Json = nlohmann::json;
using testing::FakeBackend;
using testing::ScriptedReply;

// The path as the fake backend records it: the table's relative path with a leading slash.
constexpr const char* kLogin = "/oauth/anyTenant/login";

// Decodes a front-end JSON object into LoginReq. If decoding fails, the error is reported and an
// empty request is returned, so the test goes on and fails on its own checks.
model::LoginReq front_end_request(const char* text) {
  auto req = zephyn::json::decode<model::LoginReq>(Json::parse(text));
  EXPECT_TRUE(req.ok()) << req.error();
  return req.ok() ? *req : model::LoginReq{};
}

// The Authorization value is fixed here, and the tests compare the sent header against it.
ImRequestClient client_for(const FakeBackend& backend) {
  HttpClientOptions o;
  o.stall_timeout = std::chrono::seconds(10);  // no test here stalls on purpose
  return make_im_request_client(backend.base_url(), "Basic YTpi", o);
}

TEST(LoginRequest, BodyHasElevenKeysInOrderWhateverTheFrontEndSent) {
  FakeBackend backend;
  backend.enqueue("POST", kLogin, ScriptedReply::envelope(200));
  ImRequestClient client = client_for(backend);
  // Keys out of order, an unknown key, isAutoLogin omitted, code/redirectUri/uid absent or null.
  auto req = front_end_request(
      R"({"password":"pw","extra":1,"account":"alice","asyncData":true,"clientId":"c1","deviceType":"PC",
          "systemType":"2","grantType":"password","redirectUri":null})");
  // With an envelope that has no data, the call succeeds but yields no sign-in record.
  auto got = send_login_request_blocking(client, ImUrl::Login, &req, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->has_value());

  auto sent = backend.requests_to(kLogin);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body holds eleven keys in this fixed order, whatever order the front end used. An absent
  // or null code, redirectUri or uid is sent as null, an omitted isAutoLogin as false, and the
  // unknown key is dropped.
  EXPECT_EQ(
      sent[0].body,
      R"({"grantType":"password","systemType":"2","deviceType":"PC","clientId":"c1","code":null,)"
      R"("redirectUri":null,"account":"alice","password":"pw","isAutoLogin":false,"asyncData":true,"uid":null})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Basic YTpi");
  // With no credentials installed, no token header is sent at all.
  EXPECT_EQ(sent[0].header_count("token"), 0u);
  EXPECT_FALSE(sent[0].has_query);
}

TEST(LoginRequest, CarriesTheTokenOfAnEarlierSignIn) {
  FakeBackend backend;
  backend.enqueue("POST", kLogin, ScriptedReply::envelope(200));
  ImRequestClient client = client_for(backend);
  auto credentials = std::make_shared<session::Credentials>();
  // The token "old" is installed with no refresh token; the login must carry it as its token
  // header.
  credentials->install("", "old", std::nullopt);
  client.tokens = credentials;
  auto req = front_end_request(
      R"({"grantType":"g","systemType":"s","deviceType":"d","clientId":"c","account":"a","password":"p",
          "asyncData":false,"isAutoLogin":false,"uid":"u1","code":"x","redirectUri":"r"})");
  ASSERT_TRUE(send_login_request_blocking(client, ImUrl::Login, &req, nullptr).ok());
  auto sent = backend.requests_to(kLogin);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("token"), "old");
  // Every member given by the front end, including code, redirectUri and uid, goes out in the same
  // fixed key order.
  EXPECT_EQ(
      sent[0].body,
      R"({"grantType":"g","systemType":"s","deviceType":"d","clientId":"c","code":"x","redirectUri":"r",)"
      R"("account":"a","password":"p","isAutoLogin":false,"asyncData":false,"uid":"u1"})");
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::optional<std::string> expect_error;  // nullopt: success
  // Whether a successful reply must yield a sign-in record. It is only looked at when expect_error
  // is empty.
  bool expect_record = false;
};

TEST(LoginRequest, ReplyDecoding) {
  // All five members are present and all are text; the record needs each of them.
  const std::string full =
      R"({"token":"T","client":"C","refreshToken":"R","uid":"U","expire":"E"})";
  // data may be an object with extra keys or a five-value array. Null or missing data succeeds
  // without a record. A missing member, a non-text member or a repeated key inside data makes the
  // reply undecodable. Code 401 gives the sign-in-again text, and any other failing code gives the
  // backend's msg.
  const ReplyCase cases[] = {
      {"record", R"({"code":200,"data":)" + full + "}", std::nullopt, true},
      {"extra keys in data ignored",
       R"({"code":200,"data":{"token":"T","client":"C","refreshToken":"R","uid":"U","expire":"E","x":[1]}})",
       std::nullopt, true},
      {"array form", R"({"code":200,"data":["T","C","R","U","E"]})", std::nullopt, true},
      {"null data", R"({"code":200,"data":null})", std::nullopt, false},
      {"missing data", R"({"code":200})", std::nullopt, false},
      {"data without client",
       R"({"code":200,"data":{"token":"T","refreshToken":"R","uid":"U","expire":"E"}})",
       "network_error: error decoding response body"},
      {"data without expire",
       R"({"code":200,"data":{"token":"T","client":"C","refreshToken":"R","uid":"U"}})",
       "network_error: error decoding response body"},
      {"numeric expire",
       R"({"code":200,"data":{"token":"T","client":"C","refreshToken":"R","uid":"U","expire":7}})",
       "network_error: error decoding response body"},
      {"repeated key in data",
       R"({"code":200,"data":{"token":"T","token":"T","client":"C","refreshToken":"R","uid":"U","expire":"E"}})",
       "network_error: error decoding response body"},
      {"sign-in required", R"({"code":401,"msg":"bad password"})", "请重新登录"},
      {"other code", R"({"code":500,"msg":"账号或密码错误"})", "账号或密码错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.enqueue("POST", kLogin, ScriptedReply::text(c.reply));
    ImRequestClient client = client_for(backend);
    // No request object is passed, so the sent body is an empty object; this is checked at the end
    // of each case.
    auto got = send_login_request_blocking(client, ImUrl::Login, nullptr, nullptr);
    if (c.expect_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), *c.expect_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->has_value(), c.expect_record);
    if (c.expect_record) {
      EXPECT_EQ((*got)->token, "T");
      EXPECT_EQ((*got)->client, "C");
      EXPECT_EQ((*got)->refresh_token, "R");
      EXPECT_EQ((*got)->uid, "U");
      EXPECT_EQ((*got)->expire, "E");
    }
    EXPECT_EQ(backend.requests_to(kLogin).at(0).body, "{}");
  }
}

TEST(LoginRequest, ExpiredTokenIsRenewedAndTheLoginResent) {
  FakeBackend backend;
  // The first login gets code 406. The client then renews with the stored refresh token r0 and
  // sends the login again.
  backend.enqueue("POST", kLogin, ScriptedReply::envelope(406));
  backend.enqueue("POST", "/oauth/anyTenant/refresh",
                  ScriptedReply::envelope(200, Json{{"token", "t1"}}));
  // The empty client and expire values still decode, because they are text.
  backend.enqueue("POST", kLogin,
                  ScriptedReply::envelope(200, Json{{"token", "T"},
                                                    {"client", ""},
                                                    {"refreshToken", "R"},
                                                    {"uid", "U"},
                                                    {"expire", ""}}));
  ImRequestClient client = client_for(backend);
  auto credentials = std::make_shared<session::Credentials>();
  credentials->install("", "t0", "r0");
  client.tokens = credentials;
  auto got = send_login_request_blocking(client, ImUrl::Login, nullptr, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  auto sent = backend.requests_to(kLogin);
  ASSERT_EQ(sent.size(), 2u);
  // The resent login carries the renewed token t1, not t0.
  EXPECT_EQ(sent[1].header("token"), "t1");
}

}  // namespace
}  // namespace zephyn::im_request_client
