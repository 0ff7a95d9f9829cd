#include "base/json_plain_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zephyn::json {
namespace {

using nlohmann::json;

// Equal values of equal kinds all the way down: nlohmann's == takes 1 and 1u as equal, and the
// program tells them apart (an id echoed as written, a field that must be unsigned).
bool same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// What the quick reader gives must be what nlohmann's parser gives; text it cannot take is
// left to nlohmann's parser, which then gives its usual value or error.
void expect_agrees(const std::string& text) {
  const auto quick = parse_plain(text);
  const json usual = json::parse(text, nullptr, false);
  if (!quick) return;
  ASSERT_FALSE(usual.is_discarded()) << "taken, but not JSON: " << text;
  EXPECT_TRUE(same(*quick, usual))
      << text << "\n quick: " << quick->dump() << "\n usual: " << usual.dump();
}

TEST(JsonPlainParse, TakesTheUsualShapesAndGivesTheSameValue) {
  const std::vector<std::string> taken{
      "{}",
      "[]",
      " \t{\"a\" : [1, -2, 0, -0, true, false, null, \"x\"]}\r\n",
      R"({"a":1,"b":{"a":2},"a":3})",  // a repeated key keeps its last value
      "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
      R"("\"\\\/\b\f\n\r\t")",
      "18446744073709551615",
      "-9223372036854775808",
      "9223372036854775808",
      R"({"k":{"l":{"m":[[],{}]}}})",
      R"({"id":7,"cmd":"ws_send_message","args":{"params":{"data":{"body":"hello"}}}})",
      std::string(64, '[') + std::string(64, ']'),
  };
  for (const auto& text : taken) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_plain(text).has_value());
    expect_agrees(text);
  }
}

TEST(JsonPlainParse, LeavesEverythingElseToTheUsualParser) {
  const std::vector<std::string> left{
      "",
      "1.5",
      "1e3",
      "-1E3",
      "\"\\u00e9\"",
      "18446744073709551616",
      "-9223372036854775809",
      "01",
      "-",
      "-a",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{a:1}",
      "\"\x01\"",
      "\"\xC0\xAF\"",          // overlong
      "\"\xED\xA0\x80\"",      // a surrogate
      "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xE4\xB8\"",          // cut short
      "\xEF\xBB\xBF{}",        // byte-order mark
      "{} x",
      "{}{}",
      "tru",
      "nulls",
      "\"abc",
      "\"\\q\"",
      "[1 2]",
      std::string(65, '[') + std::string(65, ']'),
  };
  for (const auto& text : left) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_plain(text).has_value());
  }
}

// Texts made from pieces of JSON and bytes around it, and each of them cut and changed at
// one byte: whatever the quick reader takes, nlohmann's parser reads the same.
TEST(JsonPlainParse, AgreesWithTheUsualParserOnGeneratedText) {
  const std::vector<std::string> pieces{
      "{", "}",  "[",  "]",  ",",   ":",   "\"a\"",    "\"b\\n\"", "\"\xC3\xA9\"",
      "0", "-0", "12", "-7", "1.5", "2e1", "true",     "false",    "null",
      " ", "\t", "\"", "\\", "\\u", "01",  "\xE4\xB8", "\x01",     "184467440737095516150",
  };
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), count(1, 12),
      byte(0, 255);
  for (int i = 0; i < 20'000; ++i) {
    std::string text;
    for (std::size_t n = count(random); n > 0; --n) text += pieces[piece(random)];
    expect_agrees(text);
    if (text.empty()) continue;
    std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
    std::string changed = text;
    changed[at(random)] = static_cast<char>(byte(random));
    expect_agrees(changed);
    expect_agrees(text.substr(0, at(random)));
  }
  // Well-formed nested values, which random pieces seldom give.
  for (int i = 0; i < 2'000; ++i) {
    std::string text;
    std::vector<char> open;
    for (std::size_t n = count(random) * 3; n > 0; --n) {
      const std::size_t kind = piece(random) % 5;
      if (kind == 0 && open.size() < 70) {
        text += open.empty() || open.back() == ']' ? "[" : "\"k" + std::to_string(n) + "\":[";
        open.push_back(']');
      } else if (kind == 1 && open.size() < 70) {
        text += open.empty() || open.back() == ']' ? "{" : "\"k" + std::to_string(n) + "\":{";
        open.push_back('}');
      } else if (!open.empty()) {
        text += open.back() == ']' ? "-3," : "\"k" + std::to_string(n) + "\":\"v\",";
        if (kind == 2) {
          text.pop_back();
          text += open.back();
          open.pop_back();
          if (!open.empty()) text += ',';
        }
      }
    }
    while (!open.empty()) {
      if (text.back() == ',') text.pop_back();
      text += open.back();
      open.pop_back();
    }
    expect_agrees(text);
  }
}

}  // namespace
}  // namespace zephyn::json
