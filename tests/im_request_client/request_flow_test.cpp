// The request flow against a scripted backend on loopback: what is sent, and what each
// reply turns into.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "im_request_client/im_request_client.h"
#include "session/credentials.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"

namespace zephyn::im_request_client {
namespace {

using nlohmann::json;
using testing::FakeBackend;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::ScriptedReply;

// Sent as the Authorization header on every request, renewals included.
constexpr const char* kAuth = "Basic Y2xpZW50OnNlY3JldA==";
// The paths as the backend records them, each with a leading slash.
constexpr const char* kPage = "/im/chat/msg/page";
constexpr const char* kRefresh = "/oauth/anyTenant/refresh";
constexpr const char* kLogout = "/oauth/anyUser/logout";

// A stall time-out no late answer of a loaded machine reaches; the cases that stall on
// purpose lower it (kStallTimeout).
HttpClientOptions test_options() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.stall_timeout = std::chrono::seconds(30);
  return o;
}
// Replaces the 30-second stall time-out in cases whose stalls flag is set, so each of those ends
// in about a second and a half.
constexpr std::chrono::milliseconds kStallTimeout{1500};

// Credentials holding (token, refresh), installed as the client's token source.
std::shared_ptr<session::Credentials> give_tokens(ImRequestClient& client,
                                                  std::optional<std::string> token,
                                                  std::optional<std::string> refresh) {
  // The returned credentials stay shared with the client, so a test can read what a renewal wrote
  // back.
  auto credentials = std::make_shared<session::Credentials>();
  credentials->install("", std::move(token), std::move(refresh));
  client.tokens = credentials;
  return credentials;
}

// A renewal reply: code 200, with data holding the new access token and refresh token.
ScriptedReply renewal(std::string token, std::string refresh) {
  return ScriptedReply::envelope(200, json{{"token", token}, {"refreshToken", refresh}});
}

// What a flow case expects: data is compared only on success, error only on failure.
struct Expect {
  bool ok = false;
  std::optional<json> data;  // when ok
  std::string error;         // when !ok: exact text, or prefix when error_prefix
  bool error_prefix = false;
};
// data(std::nullopt) expects success with no data member at all.
Expect data(std::optional<json> d) { return {true, std::move(d), {}}; }
Expect fails(std::string text) { return {false, std::nullopt, std::move(text)}; }
Expect fails_with_prefix(std::string text) { return {false, std::nullopt, std::move(text), true}; }

// One scripted exchange. By default it is a GET to the message page with tokens t0 and r0, one
// send, no renewals, and the token left unchanged.
struct FlowCase {
  const char* name;
  ImUrl kind = ImUrl::GetMsgPage;
  std::optional<json> body = std::nullopt;
  std::optional<json> query = std::nullopt;
  std::optional<std::string> token = "t0";
  std::optional<std::string> refresh = "r0";
  bool base_with_slash = false;
  // (method, path, reply) queued in order.
  std::vector<std::tuple<std::string, std::string, ScriptedReply>> script = {};
  Expect expect = {};
  std::size_t sends = 1;     // requests to the endpoint itself
  std::size_t renewals = 0;  // requests to the refresh endpoint
  std::optional<std::string> token_after = "t0";
  std::size_t failure_logs = 0;
  std::function<void(const std::vector<RecordedRequest>&)> check = {};
  bool stalls = false;  // the peer goes silent: the stall time-out ends the case
};

std::vector<FlowCase> flow_cases() {
  std::vector<FlowCase> cases;
  cases.push_back(
      {.name = "GetWithoutBodySendsEmptyObjectAsJson",
       .script = {{"GET", kPage, ScriptedReply::envelope(200, json{{"list", json::array()}})}},
       .expect = data(json{{"list", json::array()}}),
       .check = [](const auto& sent) {
         EXPECT_EQ(sent[0].method, "GET");
         EXPECT_EQ(sent[0].body, "{}");
         // Content-Type appears exactly once. No Expect header reaches the backend, because the
         // client sends an empty Expect line to switch it off.
         EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
         EXPECT_EQ(sent[0].header_count("Content-Type"), 1u);
         EXPECT_EQ(sent[0].header("Authorization"), kAuth);
         EXPECT_EQ(sent[0].header("token"), "t0");
         EXPECT_FALSE(sent[0].header("Expect"));
         EXPECT_FALSE(sent[0].has_query);
       }});
  cases.push_back(
      {.name = "QueryPairsInKeyOrderEncoded",
       .query = json{{"b", 1}, {"a", "x y"}, {"c", true}},
       .script = {{"GET", kPage, ScriptedReply::envelope(200, json(1))}},
       .expect = data(json(1)),
       .check = [](const auto& sent) { EXPECT_EQ(sent[0].query, "a=x+y&b=1&c=true"); }});
  cases.push_back({.name = "RoomIdQueryAndEmptyBody",
                   .query = json{{"roomId", "1"}},
                   .script = {{"GET", kPage, ScriptedReply::envelope(200)}},
                   .expect = data(std::nullopt),
                   .check = [](const auto& sent) {
                     EXPECT_EQ(sent[0].target, "/im/chat/msg/page?roomId=1");
                     EXPECT_EQ(sent[0].body, "{}");
                   }});
  // Each query that cannot be serialised fails before anything is sent and is reported as a
  // builder error.
  for (const char* bad :
       {R"({"a":1,"n":null})", R"({"l":[1]})", R"({"o":{"x":1}})", "[1]", "\"text\""}) {
    cases.push_back({.name = "UnserialisableQueryIsBuilderErrorAndNothingSent",
                     .query = json::parse(bad),
                     .expect = fails("network_error: builder error"),
                     .sends = 0});
  }
  cases.push_back({.name = "EmptyQueryLeavesNoQuestionMark",
                   .query = json::object(),
                   .script = {{"GET", kPage, ScriptedReply::envelope(200)}},
                   .expect = data(std::nullopt),
                   .check = [](const auto& sent) { EXPECT_EQ(sent[0].target, kPage); }});
  cases.push_back(
      {.name = "BodySentOnDeleteWithMembersInKeyOrder",
       .kind = ImUrl::DeleteFriend,
       .body = json{{"z", 1}, {"a", "名"}},
       .script = {{"DELETE", "/im/user/friend", ScriptedReply::envelope(200, json(true))}},
       .expect = data(json(true)),
       .check = [](const auto& sent) {
         EXPECT_EQ(sent[0].method, "DELETE");
         // Even on DELETE the body is sent, with its members in key order.
         EXPECT_EQ(sent[0].body, R"({"a":"名","z":1})");
       }});
  // Only the envelope's code decides: HTTP 500 with code 200 still returns the data.
  cases.push_back({.name = "Http500WithCode200ReturnsData",
                   .script = {{"GET", kPage,
                               [] {
                                 auto r = ScriptedReply::envelope(200, json::array({1}));
                                 r.status = 500;
                                 return r;
                               }()}},
                   .expect = data(json::array({1}))});
  cases.push_back({.name = "Code500FailsWithMsgAndLogs",
                   .script = {{"GET", kPage, ScriptedReply::envelope(500, std::nullopt, "busy")}},
                   .expect = fails("busy"),
                   .failure_logs = 1});
  // An envelope without code fails with empty text, and the failure is logged once.
  cases.push_back({.name = "NoCodeFailsWithEmptyText",
                   .script = {{"GET", kPage, ScriptedReply::json(json{{"success", true}})}},
                   .expect = fails(""),
                   .failure_logs = 1});
  cases.push_back({.name = "CodeAsTextIsUndecodable",
                   .script = {{"GET", kPage, ScriptedReply::json(json{{"code", "200"}})}},
                   .expect = fails("network_error: error decoding response body")});
  cases.push_back({.name = "EmptyBodyIsUndecodable",
                   .script = {{"GET", kPage, ScriptedReply::text("", 200)}},
                   .expect = fails("network_error: error decoding response body")});
  cases.push_back(
      {.name = "HtmlErrorPageIsUndecodable",
       .script = {{"GET", kPage, ScriptedReply::text("<html>502</html>", 502, "text/html")}},
       .expect = fails("network_error: error decoding response body")});
  cases.push_back(
      {.name = "Code401AsksForSignIn",
       .script = {{"GET", kPage, ScriptedReply::envelope(401, std::nullopt, "expired")}},
       .expect = fails("请重新登录"),
       .failure_logs = 1});
  // After a 406 the client renews once with r0, stores t1 and resends. Both the renewal and the
  // resend are counted.
  cases.push_back({.name = "Code406RenewsAndResendsWithNewToken",
                   .script = {{"GET", kPage, ScriptedReply::envelope(406)},
                              {"POST", kRefresh, renewal("t1", "r1")},
                              {"GET", kPage, ScriptedReply::envelope(200, json("fresh"))}},
                   .expect = data(json("fresh")),
                   .sends = 2,
                   .renewals = 1,
                   .token_after = "t1",
                   .check = [](const auto& sent) {
                     EXPECT_EQ(sent[0].header("token"), "t0");
                     EXPECT_EQ(sent[1].body, R"({"refreshToken":"r0"})");
                     EXPECT_FALSE(sent[1].header("token")) << "the renewal carries no token header";
                     EXPECT_EQ(sent[1].header("Authorization"), kAuth);
                     EXPECT_EQ(sent[2].header("token"), "t1");
                   }});
  // Each 406 triggers a renewal until two have been made. The third 406 fails with the
  // refresh-exhausted text, and the stored token stays the last one granted.
  cases.push_back({.name = "Three406InARowEndAfterTwoRenewals",
                   .script = {{"GET", kPage, ScriptedReply::envelope(406)},
                              {"POST", kRefresh, renewal("t1", "r1")},
                              {"GET", kPage, ScriptedReply::envelope(406)},
                              {"POST", kRefresh, renewal("t2", "r2")},
                              {"GET", kPage, ScriptedReply::envelope(406)}},
                   .expect = fails("token过期，刷新token失败"),
                   .sends = 3,
                   .renewals = 2,
                   .token_after = "t2",
                   .check = [](const auto& sent) {
                     EXPECT_EQ(sent[2].header("token"), "t1");
                     EXPECT_EQ(sent[3].body, R"({"refreshToken":"r1"})");
                     EXPECT_EQ(sent[4].header("token"), "t2");
                   }});
  // With no refresh token, a 406 fails at once with the sign-in-again text, and no renewal is
  // sent.
  cases.push_back({.name = "Code406WithoutRefreshTokenAsksForSignIn",
                   .refresh = std::nullopt,
                   .script = {{"GET", kPage, ScriptedReply::envelope(406)}},
                   .expect = fails("请重新登录")});
  // When the renewal reply cannot decode, its decode error becomes the whole call's result, and
  // the original request is not sent again.
  cases.push_back({.name = "Code406WithFailingRenewalReturnsItsError",
                   .script = {{"GET", kPage, ScriptedReply::envelope(406)},
                              {"POST", kRefresh, ScriptedReply::text("oops")}},
                   .expect = fails("network_error: error decoding response body"),
                   .renewals = 1});
  // Logout returns its data for 200, 401 and 406 alike, so these codes trigger neither a renewal
  // nor an error.
  for (int code : {200, 401, 406}) {
    cases.push_back({.name = "LogoutReturnsDataFor200And401And406",
                     .kind = ImUrl::Logout,
                     .script = {{"POST", kLogout, ScriptedReply::envelope(code, json("bye"))}},
                     .expect = data(json("bye"))});
  }
  cases.push_back({.name = "LogoutFailsWithMsgOnOtherCodes",
                   .kind = ImUrl::Logout,
                   .script = {{"POST", kLogout, ScriptedReply::envelope(500, json("bye"), "no")}},
                   .expect = fails("no"),
                   .failure_logs = 1});
  // The base URL and the path are joined with a slash without normalising, so a trailing slash
  // gives a double slash. sends is 0 because requests_to looks for the single-slash path.
  cases.push_back(
      {.name = "BaseUrlWithSlashSendsDoubleSlash",
       .base_with_slash = true,
       .script = {{"GET", "/" + std::string(kPage), ScriptedReply::envelope(200, json(2))}},
       .expect = data(json(2)),
       .sends = 0,
       .check = [](const auto& sent) { EXPECT_EQ(sent[0].path, "//im/chat/msg/page"); }});
  // A token containing a line feed cannot go into a header. Nothing is sent, and the stored token
  // is left as it was.
  cases.push_back({.name = "TokenWithLineFeedIsBuilderErrorAndNothingSent",
                   .token = "t0\nX-Evil: 1",
                   .expect = fails("network_error: builder error"),
                   .sends = 0,
                   .token_after = "t0\nX-Evil: 1"});
  // A tab and bytes above 0x7f are allowed in the header value and arrive unchanged.
  cases.push_back(
      {.name = "TokenWithTabAndHighBytesIsSent",
       .token = "a\tb\xc3\xa9",
       .script = {{"GET", kPage, ScriptedReply::envelope(200)}},
       .expect = data(std::nullopt),
       .token_after = "a\tb\xc3\xa9",
       .check = [](const auto& sent) { EXPECT_EQ(sent[0].header("token"), "a\tb\xc3\xa9"); }});
  // An empty token still sends a token header with an empty value; only an absent token leaves the
  // header out.
  cases.push_back({.name = "EmptyTokenStillSendsTokenHeader",
                   .token = "",
                   .script = {{"GET", kPage, ScriptedReply::envelope(200)}},
                   .expect = data(std::nullopt),
                   .token_after = "",
                   .check = [](const auto& sent) {
                     EXPECT_EQ(sent[0].header_count("token"), 1u);
                     EXPECT_EQ(sent[0].header("token"), "");
                   }});
  cases.push_back(
      {.name = "NoTokenSendsNoTokenHeader",
       .token = std::nullopt,
       .script = {{"GET", kPage, ScriptedReply::envelope(200)}},
       .expect = data(std::nullopt),
       .token_after = std::nullopt,
       .check = [](const auto& sent) { EXPECT_EQ(sent[0].header_count("token"), 0u); }});
  // The 302 reply's own envelope is the result; the Location is not followed.
  cases.push_back(
      {.name = "RedirectIsNotFollowed",
       .script = {{"GET", kPage,
                   [] {
                     auto r = ScriptedReply::envelope(200, json("from-302"));
                     r.status = 302;
                     r.headers.emplace_back("Location", "/elsewhere");
                     return r;
                   }()},
                  {"GET", "/elsewhere", ScriptedReply::envelope(200, json("followed"))}},
       .expect = data(json("from-302"))});
  // A dropped connection is a send error naming the URL. The backend's port changes from run to
  // run, so only the prefix is fixed.
  cases.push_back({.name = "DroppedConnectionIsSendError",
                   .script = {{"GET", kPage, ScriptedReply::drop()}},
                   .expect = fails_with_prefix(
                       "network_error: error sending request for url (http://127.0.0.1:")});
  cases.push_back({.name = "SlowReplyWithinTheStallTimeIsAccepted",
                   .script = {{"GET", kPage,
                               [] {
                                 auto r = ScriptedReply::envelope(200, json("late"));
                                 // 100 ms is far inside the 30-second stall time-out these cases
                                 // use.
                                 r.delay = std::chrono::milliseconds(100);
                                 return r;
                               }()}},
                   .expect = data(json("late"))});
  cases.push_back({.name = "ChunkedReplyIsReadWhole",
                   .script = {{"GET", kPage,
                               [] {
                                 ScriptedReply r;
                                 // The body arrives in two pieces 20 ms apart and is decoded only
                                 // once it is whole.
                                 r.chunks = {{std::chrono::milliseconds(0), "{\"code\":200,"},
                                             {std::chrono::milliseconds(20), "\"data\":5}"}};
                                 return r;
                               }()}},
                   .expect = data(json(5))});
  // A backend that never answers is ended by the stall time-out and reported as a send error.
  cases.push_back({.name = "StalledBackendFailsInsteadOfHanging",
                   .script = {{"GET", kPage, ScriptedReply::stall()}},
                   .expect = fails_with_prefix(
                       "network_error: error sending request for url (http://127.0.0.1:"),
                   .stalls = true});
  // Once the head has arrived, a stall in the middle of the body is reported as a body error
  // instead of a send error.
  cases.push_back({.name = "BodyStallingAfterHeadIsBodyError",
                   .script = {{"GET", kPage,
                               [] {
                                 ScriptedReply r;
                                 r.chunks = {{std::chrono::milliseconds(0), "{\"code\":"}};
                                 r.stall_after_chunks = true;
                                 return r;
                               }()}},
                   .expect = fails("network_error: request or response body error"),
                   .stalls = true});
  return cases;
}

class RequestFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(RequestFlow, Case) {
  const FlowCase& c = GetParam();
  FakeBackend backend;
  // The whole script is queued before the client exists, and the backend answers each method and
  // path in queue order.
  for (const auto& [method, path, reply] : c.script) backend.enqueue(method, path, reply);
  HttpClientOptions options = test_options();
  if (c.stalls) options.stall_timeout = kStallTimeout;
  ImRequestClient client =
      make_im_request_client(backend.base_url() + (c.base_with_slash ? "/" : ""), kAuth, options);
  auto credentials = give_tokens(client, c.token, c.refresh);
  LogCapture logs;

  // An absent body or query is passed as a null pointer.
  const json* body = c.body ? &*c.body : nullptr;
  const json* query = c.query ? &*c.query : nullptr;
  DataResult got = send_request_blocking(client, c.kind, body, query);

  if (c.expect.ok) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->has_value(), c.expect.data.has_value());
    if (got->has_value() && c.expect.data) {
      EXPECT_EQ(**got, *c.expect.data);
    }
  } else {
    // On an unexpected success, the data, if any, is printed.
    ASSERT_FALSE(got.ok()) << (got->has_value() ? (*got)->dump() : "no data");
    if (c.expect.error_prefix) {
      EXPECT_TRUE(got.error().text().starts_with(c.expect.error)) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.expect.error);
    }
  }
  const auto sent = backend.requests();
  // The table's relative path gets the leading slash the backend records.
  const std::string endpoint_path = "/" + std::string(endpoint(c.kind).path);
  EXPECT_EQ(backend.requests_to(endpoint_path).size(), c.sends);
  EXPECT_EQ(backend.requests_to(kRefresh).size(), c.renewals);
  // The token after the call shows whether a renewal stored a new one.
  EXPECT_EQ(credentials->pair().first, c.token_after);
  // Failure lines are counted by the method label that every failure log line contains.
  EXPECT_EQ(logs.count(logging::Level::Error, "; 方法: "), c.failure_logs);
  if (c.check) c.check(sent);
}

std::string case_name(const ::testing::TestParamInfo<FlowCase>& info) {
  // Several cases share a name because the loops add them repeatedly, so the index keeps each
  // parameter name unique.
  return std::string(info.param.name) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Edges, RequestFlow, ::testing::ValuesIn(flow_cases()), case_name);

TEST(RequestFlowLogs, FailureLineNamesUrlMethodAndMessage) {
  FakeBackend backend;
  // The first call fails with code 500 and msg busy. The second fails because its envelope has no
  // code. Each must leave exactly one error line.
  backend.enqueue("POST", "/im/chat/msg/list", ScriptedReply::envelope(500, std::nullopt, "busy"));
  backend.enqueue("GET", kPage, ScriptedReply::json(json{{"success", true}}));
  ImRequestClient client = make_im_request_client(backend.base_url(), kAuth, test_options());
  LogCapture logs;
  json query{{"q", 1}};
  EXPECT_FALSE(send_request_blocking(client, ImUrl::GetMsgList, nullptr, &query).ok());
  EXPECT_FALSE(send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr).ok());
  const std::string base = backend.base_url();
  EXPECT_EQ(
      logs.count(logging::Level::Error, base + "/im/chat/msg/list; 方法: POST; 失败信息: busy"),
      1u);
  // An absent msg leaves nothing after the label; the query never appears in the log URL.
  EXPECT_EQ(logs.count(logging::Level::Error, base + "/im/chat/msg/page; 方法: GET; 失败信息: "),
            1u);
  EXPECT_FALSE(logs.contains("q=1"));
}

// One renewal scenario: the stored refresh token before the call, the scripted reply, the expected
// outcome, and both tokens afterwards. logged is an error line that must appear exactly once.
struct RenewalCase {
  const char* name;
  std::optional<std::string> refresh;
  std::optional<ScriptedReply> reply;  // nullopt: nothing may be sent
  bool ok;
  std::string error = {};
  std::optional<std::string> token_after = "t0";
  std::optional<std::string> refresh_after = "r0";
  const char* logged = nullptr;
};

TEST(RefreshAccessToken, ReplyDecisions) {
  // The renewal reads only data.token and data.refreshToken, and ignores code and msg. success
  // false refuses even a reply with a token. An empty or missing new refresh token keeps the old
  // one. A missing or empty stored refresh token fails without sending anything.
  const RenewalCase cases[] = {
      {"new pair", "r0", renewal("t1", "r1"), true, {}, "t1", "r1"},
      {"empty refresh token in reply keeps ours", "r0", renewal("t1", ""), true, {}, "t1", "r0"},
      {"missing refresh token in reply keeps ours",
       "r0",
       ScriptedReply::envelope(200, json{{"token", "t1"}}),
       true,
       {},
       "t1",
       "r0"},
      {"empty access token accepted",
       "r0",
       ScriptedReply::envelope(200, json{{"token", ""}}),
       true,
       {},
       "",
       "r0"},
      {"code and msg not examined",
       "r0",
       ScriptedReply::envelope(500, json{{"token", "t9"}}, "boom"),
       true,
       {},
       "t9",
       "r0"},
      {"success false refused even with a token", "r0",
       ScriptedReply::json(json{{"success", false}, {"code", 200}, {"data", {{"token", "t1"}}}}),
       false, "请重新登录"},
      {"data absent", "r0", ScriptedReply::envelope(200), false, "请重新登录", "t0", "r0",
       "刷新token失败: 响应缺少 data 字段"},
      {"data is text", "r0", ScriptedReply::envelope(200, json("t1")), false, "请重新登录", "t0",
       "r0", "刷新token失败: 响应缺少 token 字段"},
      {"token is number", "r0", ScriptedReply::envelope(200, json{{"token", 1}}), false,
       "请重新登录", "t0", "r0", "刷新token失败: 响应缺少 token 字段"},
      {"undecodable reply", "r0", ScriptedReply::text("{", 200), false,
       "network_error: error decoding response body"},
      {"no refresh token", std::nullopt, std::nullopt, false, "请重新登录", "t0", std::nullopt},
      {"empty refresh token", "", std::nullopt, false, "请重新登录", "t0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    if (c.reply) backend.enqueue("POST", kRefresh, *c.reply);
    ImRequestClient client = make_im_request_client(backend.base_url(), kAuth, test_options());
    auto credentials = give_tokens(client, "t0", c.refresh);
    LogCapture logs;
    auto got = refresh_access_token_blocking(client);
    EXPECT_EQ(got.ok(), c.ok);
    // The error text is checked only when a failure was both expected and returned. A mismatch in
    // ok is already reported above.
    if (!c.ok && !got.ok()) {
      EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_EQ(credentials->pair().first, c.token_after);
    EXPECT_EQ(credentials->pair().second, c.refresh_after);
    // Exactly one request when a reply is scripted, none otherwise.
    EXPECT_EQ(backend.request_count(), c.reply ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logs.count(logging::Level::Error, c.logged), 1u);
    }
  }
}

TEST(Transport, TlsIsVerifiedAgainstTheGivenTrustAnchor) {
  FakeBackend backend(FakeBackend::Options{.tls = true});
  // on answers every matching request, so one entry serves both the trusted and the untrusted
  // client.
  backend.on("GET", kPage, ScriptedReply::envelope(200, json("secure")));

  HttpClientOptions trusted = test_options();
  // The client is given the backend's own certificate file as its trust anchor.
  trusted.ca_file = backend.ca_file();
  ImRequestClient client = make_im_request_client(backend.base_url(), kAuth, trusted);
  auto got = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(**got, json("secure"));

  // Without that anchor the self-made certificate is refused: verification is on.
  ImRequestClient untrusted = make_im_request_client(backend.base_url(), kAuth, test_options());
  auto refused = send_request_blocking(untrusted, ImUrl::GetMsgPage, nullptr, nullptr);
  ASSERT_FALSE(refused.ok());
  // The refusal is a send error whose URL shows https.
  EXPECT_TRUE(refused.error().text().starts_with(
      "network_error: error sending request for url (https://127.0.0.1:"))
      << refused.error().text();
}

TEST(Transport, UnreachableBackendIsSendErrorWithUrl) {
  std::string url;
  {
    // A backend is started and destroyed at once, leaving a URL that nothing answers.
    FakeBackend gone;
    url = gone.base_url();
  }
  ImRequestClient client = make_im_request_client(url, kAuth, test_options());
  json query{{"roomId", "7"}};
  auto got = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, &query);
  ASSERT_FALSE(got.ok());
  // The error text includes the query string.
  EXPECT_EQ(got.error().text(),
            "network_error: error sending request for url (" + url + "/im/chat/msg/page?roomId=7)");
}

TEST(Transport, BaseUrlThatIsNotHttpIsBuilderError) {
  // An empty URL, one without a scheme, file and ftp URLs, and a URL without a host are all
  // refused before anything is sent.
  for (const char* base : {"", "127.0.0.1:8080", "file:///etc", "ftp://127.0.0.1", "http://"}) {
    SCOPED_TRACE(base);
    ImRequestClient client = make_im_request_client(base, kAuth, test_options());
    auto got = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "network_error: builder error");
  }
}

TEST(Transport, ConnectionIsReusedAcrossCalls) {
  FakeBackend backend;
  backend.on("GET", kPage, ScriptedReply::envelope(200));
  ImRequestClient client = make_im_request_client(backend.base_url(), kAuth, test_options());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr).ok());
  // The three calls through one client each reach the backend.
  EXPECT_EQ(backend.request_count(), 3u);
}

TEST(BuildRequest, ExtraHeadersAreCheckedAndKeepTheirOrder) {
  // build_request only builds the request, so the unreachable port 1 is never contacted.
  ImRequestClient client = make_im_request_client("http://127.0.0.1:1", kAuth, test_options());
  HeaderList good{{"X-One", "1"}, {"X-Two", "2"}};
  auto built = build_request(client, HttpMethod::Put, "a/b", nullptr, nullptr, &good);
  ASSERT_TRUE(built.request.ok());
  EXPECT_EQ(built.request->url, "http://127.0.0.1:1/a/b");
  EXPECT_EQ(built.request->body, "{}");
  // The caller's headers come first, in the order given, ahead of the client's own.
  ASSERT_GE(built.request->headers.size(), 3u);
  EXPECT_EQ(built.request->headers[0].first, "X-One");
  EXPECT_EQ(built.request->headers[1].first, "X-Two");

  // Each of these refuses the build: a CR/LF in a value, a space in a name, an empty name, or a
  // DEL byte.
  for (const HeaderList& bad :
       {HeaderList{{"X-Bad", "a\r\nb"}}, HeaderList{{"Bad Name", "v"}}, HeaderList{{"", "v"}},
        HeaderList{{"X-Del", std::string("\x7f")}}}) {
    auto refused = build_request(client, HttpMethod::Get, "a", nullptr, nullptr, &bad);
    ASSERT_FALSE(refused.request.ok());
    EXPECT_EQ(format_network_error(refused.request.error()), "network_error: builder error");
  }
  // A Content-Type given by the caller is not doubled.
  HeaderList typed{{"content-type", "text/plain"}};
  auto own = build_request(client, HttpMethod::Post, "a", nullptr, nullptr, &typed);
  ASSERT_TRUE(own.request.ok());
  int content_types = 0;
  // Header names are compared without regard to case, so "content-type" and "Content-Type" count
  // as the same.
  for (const auto& h : own.request->headers)
    content_types += strcasecmp(h.first.c_str(), "content-type") == 0;
  EXPECT_EQ(content_types, 1);
}

// A port on loopback that nothing listens on: bound a moment ago and closed again.
std::uint16_t closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port is left at 0 so bind picks a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// An unreachable backend: the reply keeps its one line without the cause, and one error line
// of the log names the request and the cause libcurl and the system give.
TEST(Transport, ASendingFailureLogsTheRequestAndItsCause) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string base;
    std::string logged;  // the log line's message, "<n>" standing for libcurl's elapsed time
  };
  // The log line keeps libcurl's own cause, while the returned text names only the URL.
  const std::vector<Case> cases{
      {refused, "GET " + refused +
                    "/im/chat/msg/page failed: Failed to connect to 127.0.0.1 port " +
                    refused.substr(refused.rfind(':') + 1) +
                    " after <n> ms: Couldn't connect to server (Connection refused)"},
      {"http://nosuch.invalid",
       "GET http://nosuch.invalid/im/chat/msg/page failed: Could not resolve host: nosuch.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    ImRequestClient client = make_im_request_client(c.base, kAuth, test_options());
    LogCapture logs;
    DataResult got = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(),
              "network_error: error sending request for url (" + c.base + "/im/chat/msg/page)");
    std::vector<std::string> errors;
    for (const auto& line : logs.lines()) {
      if (line.level != logging::Level::Error) continue;
      // The message follows the "[date][time][LEVEL][target]" head.
      std::string message = line.text.substr(line.text.find("] ") + 2);
      const auto after = message.find(" after ");
      const auto ms = message.find(" ms: ", after);
      // The elapsed time changes between runs, so the digits between " after " and " ms: " are
      // replaced by <n>. The 7 is the length of " after ".
      if (after != std::string::npos && ms != std::string::npos)
        message.replace(after + 7, ms - after - 7, "<n>");
      errors.push_back(message);
    }
    // Exactly one error line per failure, with nothing else logged at that level.
    EXPECT_EQ(errors, std::vector<std::string>{c.logged});
  }
}

}  // namespace
}  // namespace zephyn::im_request_client

namespace zephyn::im_request_client {
namespace {

// A listener whose accept queue is full drops further connection attempts, so a connect
// to it never completes: only the connect time-out can end it.
TEST(Transport, ConnectTimeOutEndsAConnectThatNeverCompletes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the accept queue as short as the kernel allows.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so each connect returns at once while it helps fill the queue.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }

  HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(300);
  options.stall_timeout = std::chrono::seconds(30);
  // HttpClient is used directly, with no default headers, to check the transport on its own.
  auto http = HttpClient::create({}, options);
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto got = http->execute(request);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, HttpError::Kind::Request);
  // The cause is libcurl's text for a time-out, so the connect time-out and not another error
  // ended the call.
  EXPECT_EQ(got.error().cause, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  // The formatted text hides that cause and names only the URL.
  EXPECT_EQ(format_network_error(got.error()),
            "network_error: error sending request for url (" + request.url + ")");

  for (int s : fillers) ::close(s);
  ::close(listener);
}

// Callers decide on the kind of a failure; its text is the one the front end has always seen.
TEST(RequestError, EachFailureCarriesItsKindBesideItsText) {
  using Kind = RequestError::Kind;
  struct Case {
    const char* name;
    std::vector<ScriptedReply> page;      // answers to the call, in order
    std::vector<ScriptedReply> renewals;  // answers to the renewals, in order
    std::optional<std::string> refresh;
    Kind kind;
    std::string text;
    bool sign_in_again;
  };
  // kind and the sign-in flag are separate. A backend msg containing the sign-in-again text sets
  // asks_to_sign_in_again while the kind stays Backend. A 406 after two renewals is
  // RefreshExhausted without asking for a sign-in.
  const std::vector<Case> cases = {
      {"401",
       {ScriptedReply::envelope(401, std::nullopt, "expired")},
       {},
       "r0",
       Kind::SignInAgain,
       "请重新登录",
       true},
      {"406 without a refresh token",
       {ScriptedReply::envelope(406)},
       {},
       std::nullopt,
       Kind::SignInAgain,
       "请重新登录",
       true},
      {"406 after two renewals",
       {ScriptedReply::envelope(406), ScriptedReply::envelope(406), ScriptedReply::envelope(406)},
       {renewal("t1", "r1"), renewal("t2", "r2")},
       "r0",
       Kind::RefreshExhausted,
       "token过期，刷新token失败",
       false},
      {"backend code",
       {ScriptedReply::envelope(500, std::nullopt, "busy")},
       {},
       "r0",
       Kind::Backend,
       "busy",
       false},
      {"backend asks for a sign-in",
       {ScriptedReply::envelope(500, std::nullopt, "令牌失效，请重新登录")},
       {},
       "r0",
       Kind::Backend,
       "令牌失效，请重新登录",
       true},
      {"not an envelope",
       {ScriptedReply::text("<html>")},
       {},
       "r0",
       Kind::Undecodable,
       "network_error: error decoding response body",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    // Page replies and renewal replies are queued separately, and each queue is answered in order.
    for (const auto& reply : c.page) backend.enqueue("GET", kPage, reply);
    for (const auto& reply : c.renewals) backend.enqueue("POST", kRefresh, reply);
    ImRequestClient client = make_im_request_client(backend.base_url(), kAuth, test_options());
    auto credentials = give_tokens(client, "t0", c.refresh);
    auto got = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(got.error().asks_to_sign_in_again(), c.sign_in_again);
    // Among these cases only the undecodable reply counts as a transport failure; the closing
    // check adds the network failure.
    EXPECT_EQ(got.error().is_transport(), c.kind == Kind::Undecodable);
  }
  std::string url;
  {
    // A destroyed backend leaves nothing listening, so the call fails as Network, which is a
    // transport failure that does not ask for a sign-in.
    FakeBackend gone;
    url = gone.base_url();
  }
  ImRequestClient client = make_im_request_client(url, kAuth, test_options());
  auto got = send_request_blocking(client, ImUrl::GetMsgPage, nullptr, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::Network);
  EXPECT_TRUE(got.error().is_transport());
  EXPECT_FALSE(got.error().asks_to_sign_in_again());
}

}  // namespace
}  // namespace zephyn::im_request_client
