/*
 * Checks the JSON readers and writers of the login, token, AI and reply-envelope records against
 * exact strings. Each test decodes sample text or parsed values, then compares either the
 * re-encoded output, key by key and in order, or the refusal's error text. Decoding goes through
 * json::decode, json::arg and decode_api_result. Errors from decoding text end with a position,
 * which strip_position cuts off so one bare expected text fits them.
 */
#include <gtest/gtest.h>

#include "im_request_client/model/ai.h"
#include "im_request_client/model/api_result.h"
#include "im_request_client/model/login.h"
#include "im_request_client/model/token.h"

namespace zephyn::model {
namespace {

// Cuts an error at its first " at line " so that text-parser errors compare equal to bare expected
// texts; when the marker is missing, find returns npos and substr keeps the whole string.
std::string strip_position(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// A manual password login whose keys are in a different order from the written one, and which has
// no isAutoLogin, uid, code or redirectUri; each case below patches a fresh copy of it.
constexpr const char* kManual =
    R"({"password":"p","account":"a","clientId":"c","deviceType":"PC","systemType":"2","grantType":"PASSWORD",)"
    R"("asyncData":true,"rememberMe":true})";

TEST(LoginReqTest, FrontEndArgumentAndWrittenBody) {
  // Wraps the login under a data key, as a front-end call's arguments would be, and reads it back
  // through json::arg, given a command name and that key.
  auto r = json::arg<LoginReq>(nlohmann::json::object({{"data", nlohmann::json::parse(kManual)}}),
                               "login_command", "data");
  ASSERT_TRUE(r) << r.error();
  // isAutoLogin is absent from kManual, yet decoding succeeds with false; an explicit null for it
  // is refused below.
  EXPECT_FALSE(r->is_auto_login);
  // eleven keys in order whatever order the front end used; extra keys dropped
  EXPECT_EQ(
      json::encode(*r),
      R"({"grantType":"PASSWORD","systemType":"2","deviceType":"PC","clientId":"c","code":null,)"
      R"("redirectUri":null,"account":"a","password":"p","isAutoLogin":false,"asyncData":true,"uid":null})");

  // A null error means the patched login must decode; otherwise the exact error text is expected.
  struct Case {
    const char* patch;  // merged over the manual login
    const char* error;
  } cases[] = {
      {R"({"asyncData":null})", "invalid type: null, expected a boolean"},
      {R"({"isAutoLogin":null})", "invalid type: null, expected a boolean"},
      {R"({"isAutoLogin":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"account":5})", "invalid type: integer `5`, expected a string"},
      {R"({"uid":null,"code":null,"redirectUri":null})", nullptr},
      {R"({"isAutoLogin":true,"uid":"10001"})", nullptr},
      {R"({"password":""})", nullptr},
  };
  for (const auto& c : cases) {
    auto v = nlohmann::json::parse(kManual);
    const auto patch = nlohmann::json::parse(c.patch);
    // Patch keys overwrite or add top-level keys of the copy, so the cases do not affect one
    // another.
    for (const auto& [k, item] : patch.items()) v[k] = item;
    // Decoding a parsed value gives errors without a position, so they are compared whole.
    auto d = json::decode<LoginReq>(v);
    if (c.error)
      EXPECT_EQ(d.error(), c.error) << c.patch;
    else
      EXPECT_TRUE(d) << c.patch << d.error();
  }
  // Unlike isAutoLogin, asyncData is required, so removing it is refused.
  auto without = nlohmann::json::parse(kManual);
  without.erase("asyncData");
  EXPECT_EQ(json::decode<LoginReq>(without).error(), "missing field `asyncData`");
  // A plain string names the expected struct, while an array is read by position and must have 11
  // elements, the number of keys written above.
  EXPECT_EQ(json::decode<LoginReq>(nlohmann::json("x")).error(),
            "invalid type: string \"x\", expected struct LoginReq");
  EXPECT_EQ(json::decode<LoginReq>(nlohmann::json::parse(R"(["a"])")).error(),
            "invalid length 1, expected struct LoginReq with 11 elements");
}

TEST(LoginRespTest, ReplyData) {
  // The extra key x is dropped, so the written data holds exactly the five fields in declared
  // order.
  const char* ok =
      R"({"code":200,"data":{"token":"t","client":"c","refreshToken":"r","uid":"1","expire":"7200","x":1}})";
  auto r = decode_api_result<LoginResp>(ok);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::encode(*r->data),
            R"({"token":"t","client":"c","refreshToken":"r","uid":"1","expire":"7200"})");
  // Null data and missing data both give an empty optional rather than an error.
  EXPECT_FALSE(decode_api_result<LoginResp>(R"({"code":200,"data":null})")->data.has_value());
  EXPECT_FALSE(decode_api_result<LoginResp>(R"({"code":200})")->data.has_value());
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"code":200,"data":{"token":"t","refreshToken":"r","uid":"1","expire":"1"}})",
       "missing field `client`"},
      {R"({"code":200,"data":{"token":"t","client":"c","refreshToken":"r","uid":"1"}})",
       "missing field `expire`"},
      {R"({"code":200,"data":{"token":"t","client":"c","refreshToken":"r","uid":"1","expire":7200}})",
       "invalid type: integer `7200`, expected a string"},
      {R"({"code":200,"data":["t","c","r","1"]})",
       "invalid length 4, expected struct LoginResp with 5 elements"},
      {R"({"code":200,"data":"t"})", "invalid type: string \"t\", expected struct LoginResp"},
  };
  // These bodies go through the text parser, so the position is stripped before comparing.
  for (const auto& c : cases)
    EXPECT_EQ(strip_position(decode_api_result<LoginResp>(c.body).error()), c.error) << c.body;
  // The positional form with all five strings is accepted, unlike the four-element case above.
  EXPECT_TRUE(decode_api_result<LoginResp>(R"({"code":200,"data":["t","c","r","1","e"]})"));
}

TEST(ApiResultTest, EnvelopeRules) {
  // A body with only code is accepted, so the other envelope keys may be absent; 2147483647 is the
  // largest i32, and one more is refused as an invalid value rather than a wrong type.
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"code":200,"data":[1]})", nullptr},
      {R"({"code":200,"other":1,"other":2})", nullptr},  // unknown keys may repeat
      {R"({"code":2147483647})", nullptr},
      {R"([true,200,"m","v",{"a":1}])", nullptr},
      {R"({"code":"200"})", "invalid type: string \"200\", expected i32"},
      {R"({"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"code":200.0})", "invalid type: floating point `200.0`, expected i32"},
      {R"({"code":200,"code":401})", "duplicate field `code`"},
      {R"({"success":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([true,200])", "invalid length 2, expected struct ApiResult with 5 elements"},
      {R"({"code":200} trailing)", "trailing characters"},
      {R"({"code":200)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    // With no type argument, data is kept as raw JSON, which the check below writes back out.
    auto r = decode_api_result(c.body);
    if (c.error)
      EXPECT_EQ(strip_position(r.error()), c.error) << c.body;
    else
      EXPECT_TRUE(r) << c.body << r.error();
  }
  auto r = decode_api_result(R"({"msg":"busy","code":500,"data":{"b":1,"a":null}})");
  EXPECT_EQ(*r->msg, "busy");
  // json::dump writes object keys sorted, so a comes before b whatever the input order was.
  EXPECT_EQ(json::dump(*r->data), R"({"a":null,"b":1})");
  EXPECT_FALSE(decode_api_result(R"({"code":200,"data":null})")->data.has_value());
}

TEST(TokenRecordsTest, ResponseAndUpdateRequest) {
  // Empty strings are written as "", while a default TokenResponse writes both fields as null, so
  // empty and unset stay distinct.
  EXPECT_EQ(json::encode(TokenResponse{"", ""}), R"({"token":"","refreshToken":""})");
  EXPECT_EQ(json::encode(TokenResponse{}), R"({"token":null,"refreshToken":null})");
  // UpdateUserTokenRequest needs uid, token and refreshToken as strings; empty strings pass, null
  // is refused, and the array form needs three elements.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"uid":"1","token":"t","refreshToken":""})", nullptr},
      {R"({"uid":"1","token":"","refreshToken":"r","x":1})", nullptr},
      {R"(["1","t","r"])", nullptr},
      {R"({"uid":"1","token":"t"})", "missing field `refreshToken`"},
      {R"({"token":"t"})", "missing field `uid`"},
      {R"({"uid":"1","token":null,"refreshToken":""})", "invalid type: null, expected a string"},
      {R"({"uid":1,"token":"t","refreshToken":""})",
       "invalid type: integer `1`, expected a string"},
      {R"(["1","t"])", "invalid length 2, expected struct UpdateUserTokenRequest with 3 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct UpdateUserTokenRequest"},
  };
  for (const auto& c : cases) {
    // Decoded from a parsed value, so errors carry no position and are compared whole.
    auto r = json::decode<UpdateUserTokenRequest>(nlohmann::json::parse(c.json));
    if (c.error)
      EXPECT_EQ(r.error(), c.error) << c.json;
    else
      EXPECT_TRUE(r) << c.json << r.error();
  }
}

TEST(AiRecordsTest, RequestAndStreamEvents) {
  // model is not a field of the request and is dropped; reasoningEnabled was not sent, so it is
  // written as null.
  auto r = json::decode<AiMessageRequest>(
      R"({"content":"hi","conversationId":"c1","useContext":true,"model":"x"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::encode(*r),
            R"({"conversationId":"c1","content":"hi","useContext":true,"reasoningEnabled":null})");
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"content":"hi"})", "missing field `conversationId`"},
      {R"({"conversationId":"c"})", "missing field `content`"},
      {R"({"conversationId":"c","content":"a","content":"b"})", "duplicate field `content`"},
      {R"({"conversationId":"c","content":"a","useContext":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"("q")", "invalid type: string \"q\", expected struct AiMessageRequest"},
  };
  // Text decoding adds a position to errors, hence strip_position before comparing.
  for (const auto& c : cases)
    EXPECT_EQ(strip_position(json::decode<AiMessageRequest>(c.json).error()), c.error) << c.json;
  // An empty data string is written as "" while an unset one is null; the error event carries its
  // message in error and leaves data null.
  EXPECT_EQ(json::encode(AiStreamEvent{"chunk", "", std::nullopt, "r1"}),
            R"({"eventType":"chunk","data":"","error":null,"requestId":"r1"})");
  EXPECT_EQ(json::encode(AiStreamEvent{"error", std::nullopt, "请重新登录", "r1"}),
            R"({"eventType":"error","data":null,"error":"请重新登录","requestId":"r1"})");
}

}  // namespace
}  // namespace zephyn::model
