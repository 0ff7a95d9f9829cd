// The IPC bridge's small parts: one reply per invocation, command keys, channel
// references, the calls read from page messages and the writer that keeps records in order.
#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge_message.h"
#include "shell/byte_array.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

TEST(Responder, OnlyTheFirstReplyOfAllCopiesIsSent) {
  std::vector<InvokeReply> sent;
  {
    Responder r("cmd", [&](InvokeReply reply) { sent.push_back(std::move(reply)); });
    Responder copy = r;
    EXPECT_TRUE(copy.resolve(1));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_FALSE(copy.resolve(2));
    EXPECT_TRUE(r.replied());
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0], json(1));
}

TEST(Responder, RacingRepliesFromManyThreadsSendOne) {
  std::atomic<int> sent{0};
  Responder r("cmd", [&](InvokeReply) { ++sent; });
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([r, i, &won] {
      if (r.resolve(i)) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(won.load(), 1);
}

TEST(Responder, ALostInvocationStillAnswersThePage) {
  std::vector<InvokeReply> sent;
  {
    Responder r("page_msg", [&](InvokeReply reply) { sent.push_back(std::move(reply)); });
  }
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_FALSE(sent[0].ok());
  EXPECT_EQ(sent[0].error(), dropped_reply_text("page_msg"));
}

TEST(PluginCommand, SplitsOnlyWellFormedKeys) {
  struct Case {
    std::string name;
    bool plugin;
    std::string module, command;
  };
  const std::vector<Case> cases{
      {"plugin:fs|read_file", true, "fs", "read_file"},
      {"plugin:clipboard-manager|write_text", true, "clipboard-manager", "write_text"},
      {"plugin:a|b|c", true, "a", "b|c"},
      {"plugin:|read_file", false, "", ""},
      {"plugin:fs|", false, "", ""},
      {"plugin:fs", false, "", ""},
      {"Plugin:fs|read_file", false, "", ""},
      {"fs|read_file", false, "", ""},
      {"get_settings", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = parse_plugin_command(c.name);
    ASSERT_EQ(p.has_value(), c.plugin) << c.name;
    if (p) {
      EXPECT_EQ(p->module, c.module);
      EXPECT_EQ(p->command, c.command);
    }
  }
}

TEST(Channel, ArgumentsNameTheirChannelsByNumber) {
  std::vector<std::pair<std::uint64_t, json>> delivered;
  Invocation inv;
  inv.command = "send_msg";
  inv.args = {{"ok", {{"__channel", 7}}},
              {"bad", {{"__channel", "7"}}},
              {"negative", {{"__channel", -7}}},
              {"extra", {{"__channel", 7}, {"x", 1}}}};
  inv.channel_sink = [&](std::uint64_t id, const json& m) {
    delivered.emplace_back(id, m);
    return true;
  };
  auto ch = inv.channel("ok");
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE(ch->send({{"n", 1}}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, 7u);

  EXPECT_EQ(inv.channel("missing").error(), "command send_msg missing required key missing");
  for (const char* key : {"bad", "negative", "extra"}) {
    EXPECT_EQ(inv.channel(key).error().rfind(
                  std::string("invalid args `") + key + "` for command `send_msg`", 0),
              0u);
  }
  EXPECT_FALSE(Channel().send(1));  // a channel without a page delivers nothing
}

TEST(WriteJson, RawRecordsKeepTheirKeyOrderWhereverTheyAre) {
  json value = {{"b", raw_json(R"({"z":1,"a":[2,"x"]})")},
                {"a", json::array({raw_json("null"), "q\"uote"})}};
  EXPECT_EQ(write_json(value), R"({"a":[null,"q\"uote"],"b":{"z":1,"a":[2,"x"]}})");
  EXPECT_EQ(write_json(json::binary({1, 2}, 3)), json::binary({1, 2}, 3).dump());
  EXPECT_EQ(write_json(json("\xff")), "\"\xef\xbf\xbd\"");  // invalid UTF-8 is replaced, not thrown
}

TEST(ByteReply, HoldsItsBufferAndIsWrittenAsNumbersOutsideAReply) {
  std::vector<std::uint8_t> bytes{0, 1, 127, 128, 255};
  const std::uint8_t* at = bytes.data();
  json reply = byte_reply(std::move(bytes));
  const auto* held = reply_bytes(reply);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->data(), at) << "the buffer is taken over, not copied";
  EXPECT_FALSE(is_raw_json(reply));
  EXPECT_EQ(reply_bytes(raw_json("[0,1]")), nullptr);
  EXPECT_EQ(reply_bytes(json::array({0, 1})), nullptr);
  // Where no back end hands them over whole (inside another value), they are the numbers.
  EXPECT_EQ(write_json(reply), "[0,1,127,128,255]");
  EXPECT_EQ(write_json(json{{"b", byte_reply({})}, {"c", byte_reply({9})}}), R"({"b":[],"c":[9]})");
  EXPECT_EQ(write_json(byte_reply_of("ab", {0, 1})), "[97,98,0,1]");
}

// Strings, keys and numbers are written without nlohmann's serializer, to the same bytes it
// writes (replacing what is not UTF-8): pages and the headless protocol see what they saw.
TEST(WriteJson, ScalarsAndKeysAreWrittenAsNlohmannWritesThem) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "q\"uote \\ slash / tab\t nl\n cr\r bs\b ff\f",
      std::string("nul\0 bell\x07 esc\x1b unit\x1f del\x7f", 26),
      "\xc3\xbc \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8 \xc2\x85",  // valid, kept
      "lone \xff and \xfe",
      "cut \xe4\xb8",            // a sequence the string ends inside
      "cut \xe4\xb8 then text",  // one broken inside by the next character
      "\xc0\xaf overlong, \xed\xa0\x80 surrogate, \xf4\x90\x80\x80 too high",
      "\x80\x80 continuation bytes alone",
  };
  const auto nlohmann_text = [](const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(nlohmann_text(json(t)));
    EXPECT_EQ(write_json(json(t)), nlohmann_text(json(t)));
    std::string appended = "x";
    append_json_string(appended, t);
    EXPECT_EQ(appended, "x" + nlohmann_text(json(t)));
    const json object = {{t, 1}, {"k", t}};
    EXPECT_EQ(write_json(object), nlohmann_text(object));
  }
  const json numbers = json::array({0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e300,
                                    0.1, true, false, nullptr});
  EXPECT_EQ(write_json(numbers), nlohmann_text(numbers));
}

// A reply with a cap measures its text before writing it, then writes it into room of that
// size: the measure is what append_json_string appends, byte for byte, and so is what is
// written into the room (an exact-size buffer: a byte past it is an overrun the sanitizer sees).
TEST(JsonStringSize, IsWhatAppendJsonStringAppends) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += '\x7f';
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"ascii", "plain text, 0123456789 and more of it"},
      {"quotes and backslashes", "\"q\" \\ \\\" /"},
      {"every control byte", every_control},
      {"a run of NUL", std::string(1000, '\0')},
      {"NUL between text", std::string("a\0b\0\0c", 6)},
      {"multi-byte UTF-8", "\xc3\xbc \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8 \xc2\x85"},
      {"a sequence cut by the end", "cut \xe4\xb8"},
      {"a four-byte sequence cut by the end", "\xf0\x9f\x98"},
      {"a sequence cut by the next character",
       "cut \xe4\xb8 then \xf0\x9f\x98"
       "A"},
      {"lone bytes", "\xff \xfe \x80\x80 \xbf"},
      {"overlongs", "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf"},
      {"surrogates", "\xed\xa0\x80 \xed\xbf\xbf \xed\xa0\xbd\xed\xb8\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80 \xf5\x80\x80\x80"},
      {"bad bytes among escapes", std::string("\xff\0\"\n\xc3", 5)},
      {"long and mixed", std::string(70000, 'a') + "\xff" + std::string(70000, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string appended;
    append_json_string(appended, c.text);
    EXPECT_EQ(json_string_size(c.text), appended.size());
    auto room = std::make_unique<char[]>(appended.size());
    char* end = write_json_string(room.get(), c.text);
    ASSERT_EQ(static_cast<std::size_t>(end - room.get()), appended.size());
    EXPECT_TRUE(std::string_view(room.get(), appended.size()) == appended);
  }
}

TEST(OutsideJson, NestingPastTheLimitIsLeftOutAndReported) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
    bool discarded;
  };
  const std::vector<Case> cases{
      {"flat object", R"({"a":1})", false, false},
      {"at the limit", nested(128), false, false},
      {"one past the limit", nested(129), true, false},
      {"objects count as levels", "{\"a\":" + nested(127) + "}", false, false},
      {"objects past the limit", "{\"a\":{\"b\":" + nested(127) + "}}", true, false},
      {"past the limit after shallow values", "[1,{\"a\":[2]}," + nested(128) + "]", true, false},
      {"past the limit in a later field", "{\"a\":[],\"b\":" + nested(128) + "}", true, false},
      {"brackets inside a text do not count", "[\"" + std::string(1000, '[') + "\"]", false, false},
      {"very deep", nested(1'000'000), true, false},
      {"not JSON", "{\"a\":", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutsideJson got = parse_outside_json(c.text);
    EXPECT_EQ(got.too_deep, c.too_deep);
    EXPECT_EQ(got.value.is_discarded(), c.discarded);
    if (!c.too_deep && !c.discarded) {
      EXPECT_EQ(write_json(got.value), c.text);
    }
  }
  EXPECT_EQ(too_deep_text(), "nested deeper than 128 levels");
}

// Texts too long for the fast reader are built from the parser's events: the value, and what
// is left out past the limit, are what nlohmann's parse with a depth callback gives.
TEST(OutsideJson, LongTextsGiveTheValueOfTheDepthCallbackParse) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string pad = "\"pad\":\"" + std::string(100'000, 'p') + "\",";
  // `piece` again and again, past the length from which texts are decoded ahead.
  auto longer = [](std::string_view piece) {
    std::string out;
    while (out.size() < 70'000) out += piece;
    return out;
  };
  const std::vector<std::string> bodies{
      R"("a":1,"a":2)",
      R"("id":1,"id":)" + nested(128),
      R"("id":1,"id":)" + nested(129),
      R"("x":[1,)" + nested(128) + R"(,2],"y":3)",
      R"("k":{"a":{"b":)" + nested(126) + R"(},"c":[]})",
      R"("s":"t\u00e9\n\"q\"","n":-0,"f":1.5e3,"u":18446744073709551615,"i":-9223372036854775808)",
      R"("b":true,"z":null,"e":{},"l":[[],[{}]])",
      R"("a":1,)",
      R"("a":1} x)",
      // Long texts are decoded ahead of the parser: escapes, keys, and what it refuses.
      "\"e\":\"" + longer(R"(\n\"\\\/\b\f\r\t\u00e9\u00E9\ud83d\ude00\u0000 é😀)") + "\"",
      "\"" + longer("k") + "\":1,\"k2\":\"" + longer("v") + "\"",
      "\"x\":" + std::string(128, '[') + "\"" + longer("deep") + "\"" + std::string(128, ']'),
      "\"c\":\"" + longer("\x01") + "\"",
      "\"c\":\"" + longer(R"(\x)") + "\"",
      "\"c\":\"" + longer(R"(\udc00)") + "\"",
      "\"c\":\"" + longer(R"(\ud800x)") + "\"",
      "\"c\":\"" + longer("\xff") + "\"",
      "\"c\":\"" + longer("ok") + "\",]",
  };
  for (const auto& body : bodies) {
    const std::string text = "{" + pad + body + "}";
    SCOPED_TRACE(body.substr(0, 80));
    bool too_deep = false;
    json::parser_callback_t keep_shallow = [&](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) &&
          depth >= 128) {
        too_deep = true;
        return false;
      }
      return true;
    };
    const json expected = json::parse(text.begin(), text.end(), keep_shallow, false);
    OutsideJson got = parse_outside_json(text);
    EXPECT_EQ(got.too_deep, too_deep);
    ASSERT_EQ(got.value.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) {
      EXPECT_TRUE(write_json(got.value) == write_json(expected));
    }
  }
}

// What the bridge takes from a page's message: a call needs an unsigned id and a text command;
// a key that is not a text counts as no key, and null arguments as none.
TEST(BridgeMessage, ReadsOnlyWellFormedCalls) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> written;  // id, command, key, args, too_deep; nullopt: refused
  };
  auto read = [](std::string_view text) -> std::optional<std::string> {
    auto m = read_bridge_message(text);
    if (!m) return std::nullopt;
    return std::to_string(m->id) + " " + m->command + " " + (m->key ? "key=" + *m->key : "nokey") +
           " " + write_json(m->args) + (m->too_deep ? " deep" : "");
  };
  const std::vector<Case> cases{
      {"full call", R"({"id":7,"cmd":"greet","key":"k1","args":{"a":[1]}})",
       R"(7 greet key=k1 {"a":[1]})"},
      {"no args", R"({"cmd":"c","id":0,"key":"k"})", "0 c key=k {}"},
      {"null args", R"({"id":1,"cmd":"c","key":"k","args":null})", "1 c key=k {}"},
      {"key not a text", R"({"id":1,"cmd":"c","key":5})", "1 c nokey {}"},
      {"no key", R"({"id":18446744073709551615,"cmd":"c"})", "18446744073709551615 c nokey {}"},
      {"negative id", R"({"id":-1,"cmd":"c","key":"k"})", std::nullopt},
      {"fractional id", R"({"id":1.5,"cmd":"c","key":"k"})", std::nullopt},
      {"id too big", R"({"id":18446744073709551616,"cmd":"c","key":"k"})", std::nullopt},
      {"id as text", R"({"id":"1","cmd":"c","key":"k"})", std::nullopt},
      {"long id as text", R"({"id":")" + std::string(2048, '1') + R"(","cmd":"c","key":"k"})",
       std::nullopt},
      {"long id as digits", R"({"id":)" + std::string(2048, '1') + R"(,"cmd":"c","key":"k"})",
       std::nullopt},
      {"cmd not a text", R"({"id":1,"cmd":["c"],"key":"k"})", std::nullopt},
      {"no cmd", R"({"id":1,"key":"k"})", std::nullopt},
      {"not an object", R"([{"id":1,"cmd":"c"}])", std::nullopt},
      {"not JSON", R"({"id":1,"cmd":"c")", std::nullopt},
      {"deep args",
       R"({"id":2,"cmd":"c","key":"k","args":)" + std::string(200, '[') + std::string(200, ']') +
           "}",
       // what is kept: the levels up to the limit, the object being the first
       "2 c key=k " + std::string(127, '[') + std::string(127, ']') + " deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.text), c.written);
  }
}

// Request ids are measured as written, a text by its own bytes, without writing them out.
TEST(RequestId, LongerThan1024BytesIsTooLong) {
  struct Case {
    const char* name;
    json id;
    bool too_long;
  };
  std::string e512;
  for (int i = 0; i < 512; ++i) e512 += "\xc3\xa9";
  const std::vector<Case> cases{
      {"text of 1024 bytes", std::string(1024, 'a'), false},
      {"text of 1025 bytes", std::string(1025, 'a'), true},
      {"1024 bytes of two-byte characters", e512, false},
      {"number", 18446744073709551615u, false},
      {"null", nullptr, false},
      {"array of two 600-byte texts", json::array({std::string(600, 'a'), std::string(600, 'b')}),
       true},
      {"object written in 1008 bytes", json{{"k", std::string(1000, 'a')}}, false},
      {"object written in 1028 bytes", json{{"k", std::string(1020, 'a')}}, true},
      {"many small members", json(std::vector<int>(600, 1)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_id_too_long(c.id), c.too_long);
  }
  EXPECT_EQ(request_id_too_long_text(), "malformed request: id longer than 1024 bytes");
}

// Values built in the program are not bounded by the parser: the writer keeps no call per level.
TEST(WriteJson, DeepValuesAreWrittenWithoutRecursion) {
  constexpr int kDepth = 200'000;
  json root = json::object();
  json* inner = &root;
  std::string want;
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      inner = &(*inner)["k"];
      *inner = json::array();
      want += "{\"k\":";
    } else {
      inner->push_back(1);
      inner = &inner->emplace_back(json::object());
      want += "[1,";
    }
  }
  want += "{}";
  for (int i = kDepth - 1; i >= 0; --i) want += i % 2 == 0 ? "}" : "]";
  EXPECT_EQ(write_json(root), want);
}

}  // namespace
}  // namespace zephyn::shell
