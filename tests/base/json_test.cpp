/*
 * Tests the record decoder, the syntax-error classifier, the JSON writer and the command-argument
 * reader. Each test record gets a `describe(Tag<T>)` overload that builds a static RecordInfo once
 * from `record` and `field<>`. `decode<T>` then reads the record either from JSON text or from an
 * already parsed nlohmann value. Failures from text end with " at line L column C", while failures
 * from a value carry no position. The cases pin the exact wording of those texts, the 128-level
 * nesting limit, integer ranges, the float and string forms the writer gives, and the wording
 * `arg<T>` gives for command arguments.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_syntax.h"

namespace zephyn::json {
namespace {

// Small records that use every field kind and presence rule.
struct Pair {
  std::uint32_t current = 0;
  std::uint32_t size = 0;
};
// The record is named "PageParam", and every error text below uses that name rather than the C++
// one. The field order current, size is also the order of the array form: "[1,2]" gives size 2.
const RecordInfo& describe(Tag<Pair>) {
  // A function-local static is built on the first call only, so the returned reference stays valid
  // for the rest of the run.
  static const RecordInfo info =
      record("PageParam", {field<&Pair::current>("current"), field<&Pair::size>("size")});
  return info;
}

// With one field, its array form needs exactly one element, and the error for "[]" says "1
// element" in the singular.
struct One {
  std::string name;
};
const RecordInfo& describe(Tag<One>) {
  static const RecordInfo info = record("One", {field<&One::name>("name")});
  return info;
}

// Only `id` and `fixed` are Defaulted, so when they are absent they keep their initial values ""
// and true. Absent `text` fails as "missing field `text`". Absent or null optionals are left
// empty, but a null for a Defaulted field is still a type error.
struct Sample {
  std::string id;  // defaulted: missing gives ""
  std::string text;
  std::optional<std::string> note;
  // The uint8 range is 0..255: 256 and -1 are "invalid value", while 1.0 is "invalid type:
  // floating point".
  std::optional<std::uint8_t> small;
  std::optional<std::int64_t> big;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::map<std::string, Pair>> marks;
  // Any JSON value is kept as given; a string holding JSON text stays a string and is not parsed
  // again.
  std::optional<nlohmann::json> body;
  std::optional<Pair> page;
  // Absent from every input below, yet written back as "fixed":true by encode.
  bool fixed = true;
};
const RecordInfo& describe(Tag<Sample>) {
  static const RecordInfo info =
      record("Sample", {field<&Sample::id>("id", Defaulted), field<&Sample::text>("text"),
                        field<&Sample::note>("note"), field<&Sample::small>("small"),
                        field<&Sample::big>("big"), field<&Sample::flag>("flag"),
                        field<&Sample::tags>("tags"), field<&Sample::marks>("marks"),
                        field<&Sample::body>("body"), field<&Sample::page>("page"),
                        field<&Sample::fixed>("fixed", Defaulted)});
  return info;
}

// Success is turned into "<ok>" so that callers can compare plain strings; a failure here carries
// the position suffix.
std::string decode_error_text(std::string_view text) {
  auto r = decode<Sample>(text);
  return r ? std::string("<ok>") : r.error();
}

// nlohmann parses first and would throw on bad text, so only valid JSON may come here; the decoder
// then sees a value and gives no position.
std::string decode_error_value(std::string_view text) {
  auto r = decode<Sample>(nlohmann::json::parse(text));
  return r ? std::string("<ok>") : r.error();
}

// The texts of the wire conventions, from JSON text (with position) and from a parsed
// value (without). Each case is one fault in an otherwise valid Sample.
TEST(JsonDecodeTest, FailureTextsFromTextAndValue) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"note":"x"})", "missing field `text`"},
      {R"({"text":12})", "invalid type: integer `12`, expected a string"},
      {R"({"text":-3})", "invalid type: integer `-3`, expected a string"},
      {R"({"text":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"text":2.5})", "invalid type: floating point `2.5`, expected a string"},
      {R"({"text":[1]})", "invalid type: sequence, expected a string"},
      {R"({"text":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"text":"t","small":"1"})", "invalid type: string \"1\", expected u8"},
      {R"({"text":"t","small":256})", "invalid value: integer `256`, expected u8"},
      {R"({"text":"t","small":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"text":"t","small":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"text":"t","big":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"text":"t","big":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"text":"t","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"text":"t","tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"text":"t","tags":["a",7]})", "invalid type: integer `7`, expected a string"},
      {R"({"text":"t","marks":[]})", "invalid type: sequence, expected a map"},
      {R"({"text":"t","marks":{"1":5}})", "invalid type: integer `5`, expected struct PageParam"},
      {R"({"text":"t","marks":{"1":{"current":1}}})", "missing field `size`"},
      {R"({"text":"t","page":"p"})", "invalid type: string \"p\", expected struct PageParam"},
      {R"({"text":"t","page":[1]})", "invalid length 1, expected struct PageParam with 2 elements"},
      {R"({"text":"t","page":{"current":4294967296,"size":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"t","id":null})", "invalid type: null, expected a string"},
      {R"({"text":"t","fixed":null})", "invalid type: null, expected a boolean"},
      {R"("whole")", "invalid type: string \"whole\", expected struct Sample"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    const std::string from_value = decode_error_value(c.json);
    EXPECT_EQ(from_value, c.message) << c.json;
    const std::string from_text = decode_error_text(c.json);
    // If " at line " were absent, find gives npos and substr keeps the whole text, so the
    // comparison below still catches a missing suffix.
    EXPECT_EQ(from_text.substr(0, from_text.find(" at line ")), c.message) << c.json;
    EXPECT_NE(from_text.find(" at line 1 column "), std::string::npos) << from_text;
  }
}

// The column counts the characters read on that line when reading stopped. {"text":12} stops after
// the 2, the 10th character, so column 10. A missing field is known only at the closing brace, so
// {"note":"x"} reports column 12. A duplicate is reported just after its key: 1+6+1+3+1+6 = 18.
// Empty text gives column 0.
TEST(JsonDecodeTest, PositionSuffixNamesWhereReadingStopped) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"text":12})", "invalid type: integer `12`, expected a string at line 1 column 10"},
      {"{\n  \"text\": \"t\",\n  \"small\": 300\n}",
       "invalid value: integer `300`, expected u8 at line 3 column 14"},
      {R"({"text":"t","text":"u"})", "duplicate field `text` at line 1 column 18"},
      {R"({"note":"x"})", "missing field `text` at line 1 column 12"},
      {R"({"text":"t"} x)", "trailing characters at line 1 column 14"},
      {R"({"text":"t")", "EOF while parsing an object at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"text" "t"})", "expected `:` at line 1 column 11"},
      {R"({"text":"t",})", "trailing comma at line 1 column 13"},
      {R"({"text":tru})", "expected ident at line 1 column 12"},
  };
  // The whole error text is compared, position included, so any change in counting shows here.
  for (const auto& c : cases) EXPECT_EQ(decode_error_text(c.json), c.error) << c.json;
}

// Syntax failures are the reader's, worded as single lines with the position added.
TEST(JsonDecodeTest, SyntaxFailuresAreSingleLineWithPosition) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 10"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[\"a\n\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "invalid unicode code point at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"nul", "expected ident at line 1 column 3"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
  };
  // Decoding to nlohmann::json from text goes through syntax checking only, so every failure here
  // is a syntax failure.
  for (const auto& c : cases) {
    auto r = decode<nlohmann::json>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
  }
}

// Every kind of syntax failure keeps the wording and position users have always been shown,
// whatever the reader's own message says.
TEST(JsonDecodeTest, EachKindOfSyntaxFailureKeepsItsText) {
  // A NUL byte outside a string ends the text, so "[1\0]" is an unclosed list at column 3; inside
  // a string it is a control character. A byte-order mark cut short is not skipped and leaves no
  // value. A number too large for a double is reported as a missing value at its end.
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"1 \"x", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {std::string("[1\0]", 4), "EOF while parsing a list at line 1 column 3"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"1 \"\\q\"", "trailing characters at line 1 column 5"},
      {"[\"\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {std::string("\"a\0\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid unicode code point at line 1 column 6"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\ud800x\"", "invalid unicode code point at line 1 column 8"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"tx", "expected ident at line 1 column 2"},
      {"@", "expected ident at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      // A colon out of place is named like a missing one.
      {"[:]", "expected `:` at line 1 column 2"},
      {"{:1}", "expected `:` at line 1 column 2"},
      {"{\"a\":1:}", "expected `:` at line 1 column 7"},
      {"{]", "key must be a string at line 1 column 2"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"]", "expected value at line 1 column 1"},
      {"[,]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\xEF\xBB[]", "expected value at line 1 column 3"},
      // Too large for a double: the reader's out-of-range failure reads the same way.
      {"1e999", "expected value at line 1 column 5"},
      {"[1e999]", "expected value at line 1 column 6"},
  };
  // The wording and position are compared together, so a change in either breaks the case.
  for (const auto& c : cases) {
    auto r = decode<nlohmann::json>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// A full byte-order mark is skipped, a NUL ends the text (so "1\0garbage" is just 1), and an
// escaped surrogate pair is accepted. The checker and the decoder must agree on each of these
// texts.
TEST(JsonSyntaxTest, WellFormedTextsHaveNoFault) {
  for (const std::string& text :
       {std::string("1"),
        std::string(" {\"a\":[1,-0.5e+3,true,null,\"\\u00e9\\ud83d\\ude00\"]}\r\n"),
        std::string("\xEF\xBB\xBF[]"), std::string("1\0garbage", 9),
        std::string("\"\xE6\xBC\xA2\xF0\x9F\x98\x80\"")}) {
    // nullopt is what first_syntax_error returns for text with no fault.
    EXPECT_EQ(first_syntax_error(text), std::nullopt) << text;
    EXPECT_TRUE(decode<nlohmann::json>(text)) << text;
  }
  // The kind comes from the text, not from where the reader stopped.
  EXPECT_EQ(first_syntax_error("[1,2,3,]"), SyntaxError::TrailingComma);
  // The fault is deep inside, after "[1" where a comma or bracket must come, and that place
  // decides the kind.
  EXPECT_EQ(first_syntax_error("{\"k\":[{\"x\":1}],\"y\":{\"z\":[1 2]}}"),
            SyntaxError::ExpectedCommaOrBracket);
}

TEST(JsonDecodeTest, AcceptsEveryKindAndKeepsAbsentApartFromEmpty) {
  // "unknown" is skipped with all its nesting. "note":null leaves the optional empty, while
  // "tags":[] and "marks":{} are present but empty. "page" is given in its array form
  // [current,size].
  auto r = decode<Sample>(
      R"({"text":"t","note":null,"small":255,"big":-9223372036854775808,"flag":false,)"
      R"("tags":[],"marks":{},"body":"{\"a\":1}","page":[0,4294967295],"unknown":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "");
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->small, 255);
  EXPECT_EQ(r->big, INT64_MIN);
  EXPECT_EQ(r->flag, false);
  ASSERT_TRUE(r->tags.has_value());
  EXPECT_TRUE(r->tags->empty());
  ASSERT_TRUE(r->marks.has_value());
  EXPECT_TRUE(r->marks->empty());
  ASSERT_TRUE(r->body.has_value());
  EXPECT_TRUE(r->body->is_string());
  EXPECT_EQ(r->page->size, 4294967295u);
  EXPECT_TRUE(r->fixed);
  // Fields are written in declaration order. An absent optional is written as null, and Defaulted
  // fields with their defaults. "page" comes back in object form even though it was read from an
  // array.
  EXPECT_EQ(
      encode(*r),
      R"({"id":"","text":"t","note":null,"small":255,"big":-9223372036854775808,"flag":false,)"
      R"("tags":[],"marks":{},"body":"{\"a\":1}","page":{"current":0,"size":4294967295},"fixed":true})");
}

TEST(JsonDecodeTest, RepeatedNamesInMapsAndBodiesKeepTheLastOne) {
  // The key "1" in marks and "b" in body each appear twice, so the last occurrence must win in
  // both.
  auto r = decode<Sample>(
      R"({"text":"t","marks":{"1":{"current":1,"size":1},"1":{"current":2,"size":2}},"body":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->marks->at("1").current, 2u);
  // dump sorts free-form keys by bytes, so "a" comes before "b" whatever the input order was.
  EXPECT_EQ(dump(*r->body), R"({"a":2,"b":3})");
}

TEST(JsonDecodeTest, ArrayFormLengths) {
  EXPECT_EQ(decode<Pair>("[1,2]")->size, 2u);
  // Reading stops at the closing bracket of "[1]", which is the 3rd character, so column 3.
  EXPECT_EQ(decode<Pair>("[1]").error(),
            "invalid length 1, expected struct PageParam with 2 elements at line 1 column 3");
  EXPECT_EQ(decode<Pair>("[]").error(),
            "invalid length 0, expected struct PageParam with 2 elements at line 1 column 2");
  // From text, an extra element is reported as trailing characters; the position is not checked
  // here.
  EXPECT_EQ(decode<Pair>("[1,2,3]").error().substr(0, 19), "trailing characters");
  // From a parsed value the same case has its own wording, and no position.
  EXPECT_EQ(decode<Pair>(nlohmann::json::parse("[1,2,3]")).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(decode<One>(nlohmann::json::parse("[]")).error(),
            "invalid length 0, expected struct One with 1 element");
}

// depth opening brackets then as many closing, giving exactly depth levels of nested arrays.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDecodeTest, NestingLimitIs128) {
  // the record counts as one level, so the body holds 127 more
  EXPECT_TRUE(decode<Sample>(R"({"text":"t","body":)" + nested(127) + "}")) << "128 levels";
  auto deep = decode<Sample>(R"({"text":"t","body":)" + nested(128) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().substr(0, 25), "recursion limit exceeded ");
  // skipped values are limited too
  EXPECT_FALSE(decode<Sample>(R"({"text":"t","zz":)" + nested(200) + "}"));
  EXPECT_TRUE(decode<nlohmann::json>(nested(128)));
  EXPECT_FALSE(decode<nlohmann::json>(nested(129)));
  // parsed values obey the same limit
  EXPECT_TRUE(decode<nlohmann::json>(nlohmann::json::parse(nested(128))));
  // From a value the text is exactly this, with nothing after it.
  EXPECT_EQ(decode<nlohmann::json>(nlohmann::json::parse(nested(129))).error(),
            "recursion limit exceeded");
  EXPECT_TRUE(decode<Sample>(nlohmann::json::parse(R"({"text":"t","body":)" + nested(127) + "}")));
  EXPECT_FALSE(decode<Sample>(nlohmann::json::parse(R"({"text":"t","body":)" + nested(128) + "}")));
}

// Parsed values are checked by a walk that keeps what it has still to visit; wide values
// hold many entries at once, and the one too deep may be anywhere among them.
TEST(JsonDecodeTest, NestingLimitHoldsInWideParsedValues) {
  // Builds an array of n entries. The entry at deep_at is replaced by deep, and every other entry
  // is {"a":[1,{"b":2}]}, which is 4 levels inside the outer array.
  auto wide = [](std::size_t n, std::size_t deep_at, const std::string& deep) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      s += i == deep_at ? deep : R"({"a":[1,{"b":2}]})";
    }
    return s + "]";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // nested(127) inside the outer array is 128 levels and passes, while nested(128) is 129 and
  // fails. For "wide and shallow", deep_at is 5000 and so never reached, leaving 5000 plain
  // entries only 5 levels deep.
  const std::vector<Case> cases = {
      {"every entry at the limit", wide(1000, 0, nested(127)), true},
      {"first entry past it", wide(1000, 0, nested(128)), false},
      {"middle entry past it", wide(1000, 500, nested(128)), false},
      {"last entry past it", wide(1000, 999, nested(128)), false},
      {"wide and shallow", wide(5000, 5000, ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode<nlohmann::json>(nlohmann::json::parse(c.text));
    EXPECT_EQ(r.ok(), c.ok);
    // The wording is only checked for cases meant to fail that did fail; a wrong ok is already
    // reported above.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), "recursion limit exceeded");
    }
  }
}

TEST(JsonDecodeTest, IntegerBoundaries) {
  struct Ints {
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
  };
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {"0", true},  {"255", true},  {"256", false}, {"-1", false},
      {"-0", true}, {"1.0", false}, {"1e2", false}, {"\"1\"", false},
  };
  // "-0" is taken as 0, while "1.0" and "1e2" are rejected as floats even though their values are
  // integral.
  for (const auto& c : cases) EXPECT_EQ(bool(decode<std::uint8_t>(c.json)), c.ok) << c.json;
  EXPECT_EQ(*decode<std::uint32_t>("4294967295"), 4294967295u);
  // Column 10 is just past the ten digits of 4294967296.
  EXPECT_EQ(decode<std::uint32_t>("4294967296").error(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(*decode<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*decode<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // Exceeds the i64 range and is reported at column 20, past its 20 digits.
  EXPECT_EQ(decode<std::int64_t>("18446744073709551615").error(),
            "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20");
  // A parsed value below the i32 range has the same wording as from text, without a position.
  EXPECT_EQ(decode<std::int32_t>(nlohmann::json(-2147483649LL)).error(),
            "invalid value: integer `-2147483649`, expected i32");
}

TEST(JsonWriteTest, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {2.5, "2.5"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {-2.5e-10, "-2.5e-10"},
  };
  // Integral doubles keep ".0" up to 1e15, and from 1e16 they switch to exponent form. Exponents
  // are written with no '+' and no leading zeros, as in 1e21 and 1e-7.
  for (const auto& c : cases) {
    std::string out;
    write_double(out, c.value);
    EXPECT_EQ(out, c.text);
    // Reading the text back must give the very same double, which is what makes the form
    // round-trip.
    EXPECT_EQ(std::stod(out), c.value);
  }
  // NaN has no JSON form and is written as null.
  EXPECT_EQ(dump(nlohmann::json(std::nan(""))), "null");
}

TEST(JsonWriteTest, FreeFormObjectsInByteOrderOfKeys) {
  auto v =
      nlohmann::json::parse(R"({"b":1,"a":{"z":[true,null],"é":1,"Z":2,"aa":"x"},"B":2.0,"":-1})");
  // Byte order puts "" before "B" before "a" before "b". Inside, "Z" (0x5A) sorts before "aa" and
  // "z", and "é" sorts last because its first byte is 0xC3. 2.0 stays a float.
  EXPECT_EQ(dump(v), R"({"":-1,"B":2.0,"a":{"Z":2,"aa":"x","z":[true,null],"é":1},"b":1})");
}

TEST(JsonWriteTest, DeeplyNestedValuesAreWrittenWithoutRecursion) {
  // values parsed elsewhere have no depth limit; writing them must not exhaust the stack
  const std::string deep = std::string(200000, '[') + "{\"k\":1}" + std::string(200000, ']');
  auto v = nlohmann::json::parse(deep);
  EXPECT_EQ(dump(v), deep);
}

TEST(JsonWriteTest, StringEscapes) {
  std::string out;
  write_string(out, std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f /é\xe4\xb8\xad", 22));
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f /é\xe4\xb8\xad\"");
  // string_size predicts the written length, quotes and escapes included, without writing
  // anything.
  EXPECT_EQ(string_size(std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f /é\xe4\xb8\xad", 22)),
            out.size());
  out.clear();
  write_string(out, "bad\xff\xc3");  // not UTF-8: replaced, never thrown
  // Each bad byte, the lone 0xff and the 0xc3 lead byte with nothing after it, becomes U+FFFD (EF
  // BF BD).
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(string_size("bad\xff\xc3"), out.size());
  // The written text is valid JSON again and decodes to the replacement characters.
  EXPECT_EQ(*decode<std::string>(out), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Plain stretches are copied eight bytes at a time: a character that needs escaping (or is not
// ASCII) is caught wherever it falls in such a stretch, also in the last, shorter one; by the
// writer into a string, the writer into room of the measured size, and the test for text that
// stands as it is.
TEST(JsonWriteTest, EscapesAreFoundAtEveryPosition) {
  const struct {
    std::string text;
    bool as_is;  // written as it stands between the quotes
  } specials[] = {{"\"", false},
                  {"\\", false},
                  {"\n", false},
                  {"\x1f", false},
                  {"\x01", false},
                  {std::string(1, '\0'), false},
                  {"\x7f", true},
                  {"/", true},
                  {"\xc3\xbc", true},
                  {"\xe4\xb8\xad", true},
                  {"\xf0\x9f\x98\x80", true},
                  {"\xff", false}};
  // For at = 0..19 the special is put after `at` 'a's, followed by nothing, by one 'a' or by a
  // longer tail. It thus lands at every offset of the first three 8-byte stretches, both ending
  // the text and inside it. For example, at 8 with length 8 puts it first in the second stretch,
  // as the last character.
  for (const auto& [special, as_is] : specials) {
    for (std::size_t at = 0; at <= 19; ++at) {
      for (const std::size_t length : {at, at + 1, std::size_t{24}}) {
        std::string text(std::max(length, at), 'a');
        text.insert(at, special);
        std::string out;
        write_string(out, text);
        // The reference is nlohmann's dump without ASCII escaping, with bad UTF-8 replaced, so the
        // outputs must match byte for byte.
        const auto want =
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ASSERT_EQ(out, want) << "at " << at << " of " << text.size();
        ASSERT_EQ(string_size(text), out.size()) << "at " << at << " of " << text.size();
        std::vector<char> room(out.size());
        // When writing into a buffer of exactly the measured size, the returned end must be the
        // buffer's end: no more and no less.
        ASSERT_EQ(write_string(room.data(), text), room.data() + room.size());
        ASSERT_EQ(std::string(room.begin(), room.end()), want) << "at " << at;
        // string_as_is must be true exactly when the quoted output equals the text itself, which
        // is why \xff is false.
        ASSERT_EQ(string_as_is(text), as_is) << "at " << at << " of " << text.size();
      }
    }
  }
}

TEST(JsonArgTest, CommandArgumentTexts) {
  auto args = nlohmann::json::parse(R"({"pageParam":{"current":1},"roomId":"1","n":null})");
  // A fault inside the argument is prefixed with the argument name and the command name.
  EXPECT_EQ(arg<Pair>(args, "page_room", "pageParam").error(),
            "invalid args `pageParam` for command `page_room`: missing field `size`");
  // A missing required argument gets its own text naming the command and the key.
  EXPECT_EQ(
      arg<Pair>(args, "page_room", "other").error(),
      "invalid args `other` for command `page_room`: command page_room missing required key other");
  EXPECT_EQ(*arg<std::string>(args, "get_room_members", "roomId"), "1");
  EXPECT_FALSE(arg<std::optional<std::string>>(args, "x", "absent")->has_value());
  // For an optional argument, absent and null both give an empty optional.
  EXPECT_FALSE(arg<std::optional<std::string>>(args, "x", "n")->has_value());
  EXPECT_EQ(arg<std::string>(args, "x", "n").error(),
            "invalid args `n` for command `x`: invalid type: null, expected a string");
  // A null args value is read like an object without the key, giving the missing-key text.
  EXPECT_EQ(arg<bool>(nlohmann::json(), "x", "once").error(),
            "invalid args `once` for command `x`: command x missing required key once");
}

}  // namespace
}  // namespace zephyn::json
