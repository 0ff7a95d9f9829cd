/*
 * Tests the conversions between stored message rows and message records. message_from_row turns a
 * row into a record: it parses the body, merges the stored thumbnail path into it, parses the
 * marks, and logs what it cannot read. message_resp_to_row goes the other way, writing the body
 * with sorted keys and taking the path out of the body. body_written_as_stored says when a stored
 * body would be rewritten unchanged. extract_thumbnail_path and sort_rows_by_send_time are checked
 * as standalone helpers.
 */
#include "message_store/message_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace zephyn::message_store {
namespace {

using nlohmann::json;
using repository::MessageRow;

// Every field gets a distinct value so each one can be traced into the record. Only body,
// thumbnail path and marks vary per test.
MessageRow stored(std::optional<std::string> body, std::optional<std::string> path = std::nullopt,
                  std::optional<std::string> marks = std::nullopt) {
  MessageRow r;
  r.model.id = "m1";
  r.model.uid = "sender";
  r.model.nickname = "Ann";
  r.model.room_id = "room";
  r.model.send_time = 1234;
  r.model.message_type = 3;
  r.model.body = std::move(body);
  r.model.message_marks = std::move(marks);
  r.model.create_time = 1;
  r.model.update_time = 2;
  r.model.login_uid = "me";
  r.model.send_status = "pending";
  r.model.time_block = 600000;
  r.thumbnail_path = std::move(path);
  return r;
}

TEST(MessageFromRow, BodiesAndThumbnailPaths) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::optional<std::string> path;
    std::optional<json> expected;
    bool logs;
  };
  // Text that is not JSON is wrapped as {"content": text} and gets the path, with a log line. A
  // blank or absent body gives no body. An object's own non-empty string path wins, and an empty
  // or non-string one is replaced. Arrays are left alone, and an empty stored path is never
  // merged.
  const Case cases[] = {
      {"not JSON gets a content object and the path", "hello", "p",
       json{{"content", "hello"}, {"thumbnailPath", "p"}}, true},
      {"blank body", "   ", "p", std::nullopt, false},
      {"no body", std::nullopt, "p", std::nullopt, false},
      {"own non-empty path kept", R"({"thumbnailPath":"x"})", "y", json{{"thumbnailPath", "x"}},
       false},
      {"empty own path replaced", R"({"thumbnailPath":""})", "y", json{{"thumbnailPath", "y"}},
       false},
      {"non-text own path replaced", R"({"thumbnailPath":5})", "y", json{{"thumbnailPath", "y"}},
       false},
      {"array body untouched", "[1,2]", "y", json::array({1, 2}), false},
      {"empty stored path never merged", R"({"a":1})", "", json{{"a", 1}}, false},
      {"no stored path", R"({"a":1})", std::nullopt, json{{"a", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // The second argument becomes old_msg_id; none here.
    auto r = message_from_row(stored(c.body, c.path), std::nullopt);
    EXPECT_EQ(r.message.body, c.expected);
    EXPECT_EQ(logs.contains("Failed to parse message body JSON for message m1: "), c.logs);
  }
}

TEST(MessageFromRow, MarksAndFields) {
  auto with_marks =
      message_from_row(stored("{}", std::nullopt, R"({"1":{"count":3,"userMarked":true}})"), "old");
  ASSERT_TRUE(with_marks.message.message_marks.has_value());
  EXPECT_EQ(with_marks.message.message_marks->at("1").count, 3u);
  EXPECT_TRUE(with_marks.message.message_marks->at("1").user_marked);
  // create_time is the row's send_time 1234, not its create_time 1. The update fields stay empty.
  EXPECT_EQ(with_marks.create_id, "m1");  // the message id, not the sender
  EXPECT_EQ(with_marks.create_time, 1234);
  EXPECT_EQ(with_marks.update_id, std::nullopt);
  EXPECT_EQ(with_marks.update_time, std::nullopt);
  EXPECT_EQ(with_marks.old_msg_id, "old");
  EXPECT_EQ(with_marks.time_block, 600000);
  EXPECT_EQ(with_marks.from_user.uid, "sender");
  EXPECT_EQ(with_marks.from_user.nickname, "Ann");
  EXPECT_EQ(with_marks.message.room_id, "room");
  EXPECT_EQ(with_marks.message.type, 3);

  struct Case {
    const char* marks;
    bool logs;
  };
  const Case absent[] = {
      {"{}", false}, {"not json", true}, {"  ", false}, {R"({"1":{"count":3}})", true}};
  for (const auto& c : absent) {
    SCOPED_TRACE(c.marks);
    testing::LogCapture logs;
    auto r = message_from_row(stored("{}", std::nullopt, std::string(c.marks)), std::nullopt);
    EXPECT_EQ(r.message.message_marks, std::nullopt);
    EXPECT_EQ(logs.contains("Failed to parse message marks JSON for message m1: "), c.logs);
  }
}

// A body said to be written as stored must come out of message_from_row's record byte for byte
// as it went in; the usual stored forms must be recognised as such, or the page parses them all.
TEST(BodyWrittenAsStored, OnlyWhenTheRecordWritesTheSameBytes) {
  // `nested` reaches 32 levels counting the object and is followed; `deep` has 40 and is not.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string nested = std::string(31, '[') + "{}" + std::string(31, ']');
  struct Case {
    std::string body;
    bool kept;
  } cases[] = {
      {R"({"content":"hello there, message number 7"})", true},
      {R"({"fileName":"report-4.pdf","fileSize":12345,"url":"https://f.example/4"})", true},
      {R"({"content":"你好 é 😀","extra":{"a":[1,-2,true,false,null,{}],"b":[]}})", true},
      {R"({"":0,"a":"","b":{"":[]}})", true},
      {R"({"content":"tab\t nl\n cr\r q\" bs\\ bell\u0007 us\u001f del)"
       "\x7f"
       R"("})",
       true},
      {R"(["x",1,{"k":"v"}])", true},
      {R"("just text")", true},
      {"42", true},
      {"-42", true},
      {"0", true},
      {"true", true},
      {"null", true},
      {"{}", true},
      {"9999999999999999999", true},  // the largest 19 digits, read as unsigned
      {"-999999999999999999", true},  // 18 digits, read as signed
      {nested, true},
      // Written otherwise once parsed.
      {R"({"url":"u","fileName":"f"})", false},  // keys sorted
      {R"({"a":1,"a":2})", false},               // one member left
      {R"({ "a": 1 })", false},
      {" 1", false},
      {"1 ", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":1.0})", false},
      {"-0", false},
      {"18446744073709551616", false},  // past 64 bits: a double
      {"99999999999999999999", false},
      {R"("\/")", false},
      {R"("\u0041")", false},
      {R"("\u001F")", false},  // upper-case hex
      {R"("\u000a")", false},  // written as \n
      {R"({"a\"b":1})", false},
      {R"("é\ud83d\ude00")", false},
      {deep, false},  // deeper than the scan follows
      // Not JSON at all: the record wraps the text.
      {"plain hello", false},
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {"01", false},
      {"tru", false},
      {"\"\x01\"", false},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},  // a surrogate
      {"\"unterminated", false},
      {"[1]]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_written_as_stored(c.body), c.kept) << c.body;
    // Only kept bodies are round-tripped. For the others the test checks only the predicate.
    if (!c.kept) continue;
    auto record = message_from_row(stored(c.body), std::nullopt);
    ASSERT_TRUE(record.message.body) << c.body;
    EXPECT_EQ(zephyn::json::dump(*record.message.body), c.body);
  }
}

TEST(MessageRespToRow, ColumnsFromTheRecord) {
  model::MessageResp record;
  record.create_id = "ignored";
  record.create_time = 10;
  record.update_time = 20;
  record.from_user = {"sender", "Ann"};
  record.message.type = 2;
  record.message.body = json::parse(R"({"z":1,"a":{"y":2,"b":3},"thumbnail_path":"t.png"})");
  record.message.message_marks = model::MessageMarks{{"1", {3, true}}};
  record.message.send_time = 99;
  record.old_msg_id = "old";
  record.time_block = 7;

  // Keys come out sorted at every level. The path is taken from the body's thumbnail_path key. A
  // missing id and room become empty strings, and the status is "success".
  auto row = message_resp_to_row(record, "me");
  EXPECT_EQ(row.model.id, "");       // absent id
  EXPECT_EQ(row.model.room_id, "");  // absent room
  EXPECT_EQ(row.model.uid, "sender");
  EXPECT_EQ(row.model.body, R"({"a":{"b":3,"y":2},"thumbnail_path":"t.png","z":1})");
  EXPECT_EQ(row.model.message_marks, R"({"1":{"count":3,"userMarked":true}})");
  EXPECT_EQ(row.model.create_time, 10);
  EXPECT_EQ(row.model.update_time, 20);
  EXPECT_EQ(row.model.login_uid, "me");
  EXPECT_EQ(row.model.send_status, "success");
  EXPECT_EQ(row.model.time_block, 7);
  EXPECT_EQ(row.thumbnail_path, "t.png");

  record.message.body.reset();
  record.message.message_marks = model::MessageMarks{};
  // With no body there is no path. An empty marks map is written as "{}", not NULL.
  auto bare = message_resp_to_row(record, "me");
  EXPECT_EQ(bare.model.body, std::nullopt);
  EXPECT_EQ(bare.model.message_marks, "{}");
  EXPECT_EQ(bare.thumbnail_path, std::nullopt);

  // Back and forth: the send time becomes createTime, no updateTime, status "success".
  auto back = message_resp_to_row(message_from_row(stored(R"({"a":1})"), std::nullopt), "me");
  EXPECT_EQ(back.model.create_time, 1234);
  EXPECT_EQ(back.model.update_time, std::nullopt);
  EXPECT_EQ(back.model.send_status, "success");
}

TEST(ExtractThumbnailPath, TopLevelKeysOnly) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  // thumbnailPath beats thumbnail_path even when it is null, which gives nullopt rather than
  // falling back. An empty string is returned as is. Non-string values, nested keys, non-objects
  // and other letter case give nullopt.
  const Case cases[] = {
      {R"({"thumbnailPath":"a.png","thumbnail_path":"b.png"})", "a.png"},
      {R"({"thumbnailPath":null,"thumbnail_path":"b.png"})", std::nullopt},
      {R"({"thumbnail_path":"b.png"})", "b.png"},
      {R"({"thumbnailPath":""})", ""},
      {R"({"thumbnail_path":3})", std::nullopt},
      {R"({"inner":{"thumbnailPath":"a.png"}})", std::nullopt},
      {R"("a.png")", std::nullopt},
      {R"(["a.png"])", std::nullopt},
      {R"({"ThumbnailPath":"a.png"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(extract_thumbnail_path(json::parse(c.body)), c.expected);
  }
  EXPECT_EQ(extract_thumbnail_path(std::nullopt), std::nullopt);
}

TEST(SortRowsBySendTime, StableWithMissingTimesAsZero) {
  std::vector<MessageRow> rows;
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> input = {
      {"a", std::nullopt}, {"b", 5}, {"c", 3}, {"d", std::nullopt}, {"e", 3}};
  for (const auto& [id, t] : input) {
    MessageRow r;
    r.model.id = id;
    r.model.send_time = t;
    rows.push_back(r);
  }
  // Missing times sort as 0, so a and d come first in input order. c and e tie at 3 and keep their
  // order, and b comes last.
  sort_rows_by_send_time(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.model.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "c", "e", "b"}));
}

}  // namespace
}  // namespace zephyn::message_store
