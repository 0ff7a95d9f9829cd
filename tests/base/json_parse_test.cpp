#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zephyn::json {
namespace {

using nlohmann::json;

// Same type tag at every place, same keys in the same order: json's == reads 0 and 0u, or
// 1 and 1.0, as equal, which a reader of the value may not.
::testing::AssertionResult same_shape(const json& a, const json& b, const std::string& at = "$") {
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << at << ": " << a.type_name() << " vs " << b.type_name()
                                         << " (" << a.dump() << " vs " << b.dump() << ")";
  if (a.is_number_float() && std::signbit(a.get<double>()) != std::signbit(b.get<double>()))
    return ::testing::AssertionFailure() << at << ": sign of zero";
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": length";
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto r = same_shape(a[i], b[i], at + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
  }
  if (a.is_object()) {
    auto x = a.begin(), y = b.begin();
    for (; x != a.end() && y != b.end(); ++x, ++y) {
      if (x.key() != y.key()) return ::testing::AssertionFailure() << at << ": key " << x.key();
      auto r = same_shape(x.value(), y.value(), at + "." + x.key());
      if (!r) return r;
    }
    if (x != a.end() || y != b.end()) return ::testing::AssertionFailure() << at << ": keys";
  }
  return ::testing::AssertionSuccess();
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string readable(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 80)) {
    if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return text.size() > 80 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

// What the fast parse gives next to nlohmann's own parse of the same text: the same value,
// types and written text whenever it answers, and nlohmann's answer (a discarded value for
// invalid text) through parse_or_discarded either way. `fast` says whether simdjson's answer is
// taken, so that a fast path which never answers cannot pass.
TEST(JsonParseTest, GivesExactlyNlohmannsValueOrLeavesTheTextToIt) {
  struct Case {
    std::string text;
    bool fast;
  };
  const std::string frame =
      R"({"type":"Message","data":{"id":"m-1","roomId":"r-9","sender":{"id":42,"name":"Zoë 😀"},)"
      R"("content":"line one\nline \"two\" \\ \u00e9\u4e2d","sent":1765880000123,"seq":-3,)"
      R"("score":0.25,"flags":[true,false,null],"date":"2026-01-05","n":0,"meta":{}}})";
  const std::vector<Case> cases{
      // scalars and numbers
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-0", false},  // nlohmann keeps a signed zero integer, simdjson a plain zero
      {"-0.0", true},
      {"0.0", true},
      {"-0e0", true},
      {"1", true},
      {"-1", true},
      {"1E2", true},
      {"1e+2", true},
      {"0.1", true},
      {"123.456e-7", true},
      {"0.30000000000000004", true},
      {"1.7976931348623157e308", true},
      {"2.2250738585072014e-308", true},
      {"5e-324", true},
      {"1.5e-320", true},
      {"1e-400", true},
      {"-1e-400", true},
      {"1e400", false},
      {"9223372036854775807", true},
      {"9223372036854775808", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
      {"-9223372036854775808", true},
      {"-9223372036854775809", false},
      {"123456789012345678901234567890", false},
      {"-123456789012345678901234567890", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      {"NaN", false},
      {"Infinity", false},
      // strings
      {R"("")", true},
      {R"("\u0000")", true},
      {R"("a\u0000b")", true},
      {R"("\ud83d\ude00")", true},
      {R"("\uD800")", false},
      {R"("\uDC00")", false},
      {R"("\uD800\uD800")", false},
      {R"("\uDC00\uD800")", false},
      {R"("\uD800x")", false},
      {R"("\u00e9 \u4E2D")", true},
      {"\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"", true},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\x01\"", false},
      {"\"\t\"", false},
      {"\"\x7f\"", true},
      {R"("\/\b\f\n\r\t\"\\")", true},
      {R"("\x")", false},
      {R"("\u12")", false},
      {"\"abc", false},
      {"\"" + std::string(70000, 'x') + "\"", false},  // over the fast parser's size cap
      // objects and arrays
      {"{}", true},
      {"[]", true},
      {R"({"b":1,"a":2,"c":{"z":[],"y":{}}})", true},
      {R"({"a":1,"a":2})", true},
      {R"({"a":{"x":1},"b":0,"a":[2]})", true},
      {R"({"a":{"k":1,"k":{"z":null}},"k":true})", true},
      {R"({"\u0041":1,"A":2})", true},
      {R"({"":0,"\u0000":1})", true},
      {R"({"a":-0})", false},
      {"[0,-0]", false},
      {"[-0.0,0,-0E1]", true},
      {R"({"d":"2026-01-05","n":0})", true},
      {R"({"s":"x -0 y","n":0})", false},  // a "-0" in a text: nlohmann reads it, the same way
      {R"({"n":0,"s":"-0"})", false},
      {frame, true},
      {"[" + frame + "," + frame + "]", true},
      {"{\"id\":1,\"cmd\":\"ws_send_message\",\"args\":{\"data\":\"" + std::string(1024, 'v') +
           "\"}}",
       true},
      // layout around the value
      {" {} ", true},
      {"\t\n\r[1]\n", true},
      {"\f1", false},
      {"{} x", false},
      {"[1] [2]", false},
      {"1 2", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {"[1", false},
      {"", false},
      {" ", false},
      {"\xef\xbb\xbf{}", false},
      {std::string("{}\0", 3), false},
      {std::string("[\0]", 3), false},
      {"/*c*/1", false},
      {"[1]//", false},
      {"{'a':1}", false},
      {R"({"a" 1})", false},
      {"{1:2}", false},
      {"\x80", false},
      {"[tru]", false},
      {"nulll", false},
      // nesting: simdjson stops at 1024 levels, nlohmann does not
      {nested(1024), true},
      {nested(1025), false},
      {"[" + nested(2000) + "]", false},
      {"[1]", true},  // after the large texts, the thread's parser still reads a small one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(readable(c.text));
    const json slow = json::parse(c.text, nullptr, false);
    const auto fast = parse_json_text(c.text);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      ASSERT_FALSE(slow.is_discarded());
      EXPECT_EQ(*fast, slow);
      EXPECT_TRUE(same_shape(*fast, slow));
      EXPECT_EQ(fast->dump(), slow.dump());
    }
    const json either = parse_or_discarded(c.text);
    EXPECT_EQ(either.is_discarded(), slow.is_discarded());
    if (!slow.is_discarded()) {
      EXPECT_TRUE(same_shape(either, slow));
      EXPECT_EQ(either.dump(), slow.dump());
    }
  }
}

// A limit on nesting counts containers as nlohmann's parse callback does: `max_depth` levels
// are read, one more is left to the caller, wherever it sits.
TEST(JsonParseTest, NestingLimitCountsContainers) {
  struct Case {
    std::string text;
    int max_depth;
    bool fast;
  };
  const std::vector<Case> cases{
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {nested(128), 128, true},
      {nested(129), 128, false},
      {R"({"a":{"b":[1]}})", 3, true},
      {R"({"a":{"b":[1]}})", 2, false},
      {R"([1,{"a":2},[[3]],{"z":[[]]}])", 4, true},
      {R"([1,{"a":2},[[3]],{"z":[[]]}])", 3, false},  // the last value is the deep one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " within " + std::to_string(c.max_depth));
    const auto fast = parse_json_text(c.text, c.max_depth);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (fast) {
      EXPECT_EQ(fast->dump(), json::parse(c.text).dump());
    }
  }
}

// A view with no text behind it, as an empty line may come, is left to nlohmann's error like any
// other empty text (and is never copied from).
TEST(JsonParseTest, EmptyViewIsLeftToNlohmann) {
  EXPECT_FALSE(parse_json_text(std::string_view()).has_value());
  EXPECT_TRUE(parse_or_discarded(std::string_view()).is_discarded());
}

}  // namespace
}  // namespace zephyn::json
