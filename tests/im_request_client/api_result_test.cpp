/*
 * Checks parse_api_result, which reads an HttpResponse body into the reply envelope (success,
 * code, msg, version, data) or fails with a Decode error. One table lists bodies that must be
 * accepted or refused. Every refusal must give the same describe() text, so a caller cannot tell
 * undecodable bodies apart by their message. Further tests show three things: the HTTP status is
 * never consulted, repeated keys directly inside data are refused only under strict_data_keys, and
 * a required success field is enforced in the same way by the generic reader and by
 * decode_typed_api_result.
 */
#include "im_request_client/api_result.h"

#include <gtest/gtest.h>

namespace zephyn::im_request_client {
namespace {

// Builds a response with no headers. The status defaults to 200, so most cases test the body
// alone.
HttpResponse body(std::string text, long status = 200) {
  return HttpResponse{status, {}, std::move(text)};
}

// Returns depth empty arrays nested inside one another, e.g. nested(2) is "[[]]". Used to probe
// the nesting limit.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One row of the envelope table. The expected fields are compared only when ok is true; when ok is
// false only the error is checked.
struct EnvelopeCase {
  const char* name;
  std::string body;
  bool ok;
  std::optional<std::int32_t> code = std::nullopt;
  std::optional<std::string> data = std::nullopt;  // dumped JSON of data, when ok
  std::optional<std::string> msg = std::nullopt;
  std::optional<bool> success = std::nullopt;
};

TEST(ParseApiResult, AcceptsEnvelopesAndRefusesEverythingElse) {
  // The rows fix the envelope's rules. code must be an integer literal within int32, so text,
  // 200.0, 2e2 and values one past either end are refused. Known members may appear once and be
  // null or of their own type, while unknown keys may repeat. The array form needs exactly five
  // values. Nesting is counted from the outer object: nested(127) inside it makes 128 levels and
  // passes, nested(128) makes 129 and fails.
  const EnvelopeCase cases[] = {
      {"full object", R"({"success":true,"code":200,"msg":"ok","version":"1","data":{"a":1}})",
       true, 200, R"({"a":1})", "ok", true},
      {"code only", R"({"code":200})", true, 200},
      {"null data is absent", R"({"code":200,"data":null})", true, 200},
      {"false data kept", R"({"code":200,"data":false})", true, 200, "false"},
      {"no code", R"({"success":true})", true, std::nullopt, std::nullopt, std::nullopt, true},
      {"null members are absent", R"({"success":null,"code":null,"msg":null,"version":null})",
       true},
      {"unknown keys skipped, even repeated", R"({"x":1,"x":{"y":[1,2]},"code":5})", true, 5},
      {"white space around", " \n\t{\"code\":200}\r\n ", true, 200},
      {"negative code in range", R"({"code":-2147483648})", true, INT32_MIN},
      {"largest code", R"({"code":2147483647})", true, INT32_MAX},
      {"array form with five values", R"([true,200,"m",null,[1]])", true, 200, "[1]", "m", true},
      {"free-form data keeps the last repeated key", R"({"code":200,"data":{"a":1,"a":2}})", true,
       200, R"({"a":2})"},
      {"128 levels of nesting", "{\"code\":200,\"data\":" + nested(127) + "}", true, 200,
       nested(127)},
      {"129 levels of nesting", "{\"code\":200,\"data\":" + nested(128) + "}", false},
      {"code as text", R"({"code":"200"})", false},
      {"code with fraction", R"({"code":200.0})", false},
      {"code with exponent", R"({"code":2e2})", false},
      {"code above i32", R"({"code":2147483648})", false},
      {"code below i32", R"({"code":-2147483649})", false},
      {"duplicate code", R"({"code":200,"code":200})", false},
      {"duplicate data", R"({"data":1,"code":200,"data":2})", false},
      {"success as text", R"({"success":"true"})", false},
      {"msg as number", R"({"msg":1})", false},
      {"version as boolean", R"({"version":true})", false},
      {"array form too short", R"([true,200,"m",null])", false},
      {"array form too long", R"([true,200,"m",null,1,2])", false},
      {"null", "null", false},
      {"text", R"("ok")", false},
      {"number", "200", false},
      {"empty body", "", false},
      {"html page", "<html><body>502 Bad Gateway</body></html>", false},
      {"trailing characters", R"({"code":200} x)", false},
      {"two values", R"({"code":200}{"code":200})", false},
      {"invalid UTF-8 in a text", "{\"msg\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_api_result(body(c.body));
    // Every refusal, whatever its cause, must be a Decode-kind error with this one fixed
    // description.
    if (!c.ok) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, HttpError::Kind::Decode);
      EXPECT_EQ(got.error().describe(), "error decoding response body");
      continue;
    }
    // On an unexpected failure the cause is streamed out, so the log names the real reason.
    ASSERT_TRUE(got.ok()) << got.error().cause;
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->msg, c.msg);
    EXPECT_EQ(got->success, c.success);
    // data is compared through dump(). For free-form data such as {"a":1,"a":2} this shows which
    // repeat survived: the last one.
    if (c.data) {
      ASSERT_TRUE(got->data.has_value());
      EXPECT_EQ(got->data->dump(), *c.data);
    } else {
      EXPECT_FALSE(got->data.has_value());
    }
  }
}

TEST(ParseApiResult, StatusIsNeverExamined) {
  // The status is 500 but the envelope is good, and its data still comes back, since only the body
  // decides.
  auto got = parse_api_result(body(R"({"code":200,"data":[1]})", 500));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data->dump(), "[1]");
}

TEST(ParseApiResult, TypedDataRefusesRepeatedKeysInsideData) {
  const std::string text = R"({"code":200,"data":{"token":"a","token":"b"}})";
  // By default, repeated keys inside data are kept as free-form JSON and the reply decodes.
  EXPECT_TRUE(parse_api_result(body(text)).ok());
  auto strict = parse_api_result(body(text), ApiResultOptions{.strict_data_keys = true});
  ASSERT_FALSE(strict.ok());
  // In strict mode the cause names the repeated key. Only keys directly inside data are checked;
  // the next call shows deeper repeats are left alone.
  EXPECT_EQ(strict.error().cause, "duplicate field `token`");
  // Repeats deeper down, or outside data, are not the record's business.
  EXPECT_TRUE(parse_api_result(body(R"({"x":{"a":1,"a":1},"code":200,"data":{"o":{"k":1,"k":2}}})"),
                               ApiResultOptions{.strict_data_keys = true})
                  .ok());
}

// Both readers, the generic and the typed one, take `success` as optional or required as told:
// required, a reply without it (or with null) does not decode, whatever its code.
TEST(ParseApiResult, SuccessIsRequiredOnlyWhereTheCallerSaysSo) {
  // decodes_when_required is what both readers must give when success is required. With success
  // optional, every body in the table decodes.
  struct Case {
    const char* body;
    bool decodes_when_required;
  };
  const Case cases[] = {
      {R"({"success":true,"code":200,"data":[]})", true},
      {R"({"success":false,"code":500,"msg":"x"})", true},
      {R"([false,401,null,null,null])", true},
      {R"({"code":200,"data":[]})", false},
      {R"({"success":null,"code":200,"data":[]})", false},
      {R"({"code":401})", false},
      {R"([null,200,null,null,[]])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Optional mode accepts every row, including a null success and an array form whose first
    // value is null.
    EXPECT_TRUE(parse_api_result(body(c.body)).ok());
    EXPECT_TRUE(decode_typed_api_result<std::vector<int>>(c.body, SuccessField::Optional).ok());
    auto generic =
        parse_api_result(body(c.body), ApiResultOptions{.success = SuccessField::Required});
    auto typed = decode_typed_api_result<std::vector<int>>(c.body, SuccessField::Required);
    EXPECT_EQ(generic.ok(), c.decodes_when_required);
    EXPECT_EQ(typed.ok(), c.decodes_when_required);
    if (!c.decodes_when_required) {
      EXPECT_EQ(generic.error().describe(), "error decoding response body");
      EXPECT_EQ(typed.error().describe(), "error decoding response body");
    }
  }
}

}  // namespace
}  // namespace zephyn::im_request_client
