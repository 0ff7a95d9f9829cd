/*
 * Checks the query-string helpers. format_shortest writes a double using its shortest round-trip
 * digits. form_encode percent-encodes text for a form query. serialize_query turns a flat JSON
 * object of scalars into key=value pairs joined by &, with keys in byte order, and refuses
 * anything else.
 */
#include "im_request_client/query.h"

#include <gtest/gtest.h>

namespace zephyn::im_request_client {
namespace {

TEST(FormatShortest, LayoutOfShortestRoundTripDigits) {
  // Integral values keep ".0". Exponent form starts at 1e16 and at 1e-6, written without a plus
  // sign or leading zeros. Between those bounds plain digits are used, e.g. 1e15 prints as sixteen
  // digits followed by ".0".
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "1.5"},         {2.0, "2.0"},
      {0.0, "0.0"},         {-0.0, "-0.0"},
      {-1.5, "-1.5"},       {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1e21, "1e21"},
      {1.5e300, "1.5e300"}, {0.0001, "0.0001"},
      {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1e-7, "1e-7"},       {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_shortest(value), text) << value;
}

TEST(FormEncode, KeepsUnreservedSetAndEncodesTheRest) {
  // Letters, digits and * - . _ stay as they are. Space becomes +, and every other byte, tilde
  // included, becomes %XX in uppercase hex.
  EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_encode("a b"), "a+b");
  EXPECT_EQ(form_encode("a&b=c+d/e?f#g~"), "a%26b%3Dc%2Bd%2Fe%3Ff%23g%7E");
  // Non-ASCII text is encoded one UTF-8 byte at a time, and an embedded NUL is encoded too.
  EXPECT_EQ(form_encode("名"), "%E5%90%8D");
  EXPECT_EQ(form_encode(std::string("\n\0", 2)), "%0A%00");
}

struct QueryCase {
  const char* name;
  const char* json;
  std::optional<std::string_view> expected;  // nullopt: refused
};

TEST(SerializeQuery, ObjectsOfScalarsOnly) {
  // null, [] and {} each give an empty query. A null, array or object member, a non-empty array,
  // or a bare scalar is refused. Keys are ordered by byte value, so "B" comes before "a".
  const QueryCase cases[] = {
      {"members in key order, space as plus", R"({"b":1,"a":"x y","c":true})", "a=x+y&b=1&c=true"},
      {"null gives nothing", "null", ""},
      {"empty array gives nothing", "[]", ""},
      {"empty object gives nothing", "{}", ""},
      {"text unchanged, then encoded", R"({"roomId":"1"})", "roomId=1"},
      {"negative integer", R"({"n":-3})", "n=-3"},
      {"large unsigned", R"({"n":18446744073709551615})", "n=18446744073709551615"},
      {"integral float keeps .0", R"({"f":2.0})", "f=2.0"},
      {"big float in exponent form", R"({"f":1e21})", "f=1e21"},
      {"false", R"({"ok":false})", "ok=false"},
      {"key and value encoded", R"({"名 字":"a&b"})", "%E5%90%8D+%E5%AD%97=a%26b"},
      {"byte order of keys", R"({"b":1,"B":2,"a":3})", "B=2&a=3&b=1"},
      {"null member", R"({"a":1,"n":null})", std::nullopt},
      {"array member", R"({"l":[1]})", std::nullopt},
      {"object member", R"({"o":{}})", std::nullopt},
      {"non-empty array", "[1]", std::nullopt},
      {"text", R"("a=1")", std::nullopt},
      {"number", "3", std::nullopt},
      {"boolean", "true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = serialize_query(nlohmann::json::parse(c.json));
    if (!c.expected) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *c.expected);
  }
}

}  // namespace
}  // namespace zephyn::im_request_client
